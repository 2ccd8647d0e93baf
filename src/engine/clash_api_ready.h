#pragma once
// Waiting for an engine's control API to come up: GET /proxies on
// 127.0.0.1 at the control port, polled until it answers with a 2xx status
// or the time runs out. Used by the adapter's readiness wait, the TUN start
// through the helper script and the core's engine start, each with a budget
// of its own; callers treat a failure as "not ready" and decide themselves.
//
// Requests go through clash_api_client() (2 s each, the port's secret
// attached). The secret is fresh and meant for the engine alone, while an
// engine still loading its providers leaves the port free for anyone to
// bind: no request goes out until the listener at the port is a socket of
// the engine's process (listener_of_process, a look at /proc per poll), and
// a listener that is another process's ends the wait at once.
// Logs under the tag "[clash-api]".

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "platform/runtime.h"

namespace quelt::engine {

// Each poll request's own time limit.
inline constexpr std::chrono::milliseconds kReadyPollRequestTimeout{2000};
// Poll intervals below this are raised to it.
inline constexpr std::chrono::milliseconds kReadyMinPollInterval{50};
// The whole wait is cut off this long after its time-out, should a request
// hang beyond its own limit.
inline constexpr std::chrono::milliseconds kReadyHardLimitGrace{1000};

// The control API a start waits for.
struct EngineControlApi {
  std::uint16_t port = 0;
  // The engine's process: only a listener that is one of its sockets gets
  // a request. Where its descriptors are closed to us (the engine started
  // through sudo, or given capabilities), a listener of the account it runs
  // as counts as its (ownership/engine_listener.h).
  std::int64_t engine_pid = 0;
};

enum class ApiReadiness {
  Ready,     // a poll was answered with 200..299
  NotReady,  // the time ran out, the hard limit fired, or `stop` was triggered
  // The port's listener is another process's: the engine cannot bind it,
  // and that process was sent nothing.
  PortTaken,
};

// Polls until one of the outcomes above. Each poll first looks at who
// listens on the port: nobody yet (or a listener whose owner cannot be
// told), and the poll sends nothing and counts as failed; another
// process, and the wait ends. The first poll happens at
// once; the time-out is checked after each failed poll only, so one request
// may run past it, and the hard limit (timeout + 1 s) ends any wait that
// hangs. Runs the polls as a task of `runtime`; blocks the calling thread
// until the result is known.
[[nodiscard]] ApiReadiness wait_clash_api_ready(runtime::Runtime& runtime, std::uint64_t timeout_ms,
                                                std::uint64_t poll_interval_ms,
                                                EngineControlApi api, std::stop_token stop = {});

}  // namespace quelt::engine
