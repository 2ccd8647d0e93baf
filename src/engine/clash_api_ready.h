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
// the engine's process (listener_of_process, a look at /proc per poll).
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
  // a request. A root listener whose process's descriptors are closed to us
  // counts as the engine's (the engine started through sudo): only root can
  // bind as root, and root can read the secret's file anyway.
  std::int64_t engine_pid = 0;
};

// True as soon as a poll is answered with 200..299. Each poll first looks
// at who listens on the port: while that is not the engine (nothing yet, or
// another process), the poll sends nothing and counts as failed. The first
// poll happens at once; the time-out is checked after each failed poll
// only, so one request may run past it, and the hard limit (timeout + 1 s)
// ends any wait that hangs. False also when `stop` is triggered. Runs the
// polls as a task of `runtime`; blocks the calling thread until the result
// is known.
[[nodiscard]] bool wait_clash_api_ready(runtime::Runtime& runtime, std::uint64_t timeout_ms,
                                        std::uint64_t poll_interval_ms, EngineControlApi api,
                                        std::stop_token stop = {});

}  // namespace quelt::engine
