#pragma once
// Waiting for an engine's control API to come up: GET /proxies on
// 127.0.0.1 at the control port, polled until it answers with a 2xx status
// or the time runs out. Used by the adapter's readiness wait, the TUN start
// through the helper script and the core's engine start, each with a budget
// of its own; callers treat a failure as "not ready" and decide themselves.
//
// Requests go through clash_api_client() (2 s each, the port's secret
// attached). Logs under the tag "[clash-api]".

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

// True as soon as a poll is answered with 200..299. The first request goes
// out at once; the time-out is checked after each failed poll only, so one
// request may run past it, and the hard limit (timeout + 1 s) ends any wait
// that hangs. False also when `stop` is triggered. Runs the polls as a task
// of `runtime`; blocks the calling thread until the result is known.
[[nodiscard]] bool wait_clash_api_ready(runtime::Runtime& runtime, std::uint64_t timeout_ms,
                                        std::uint64_t poll_interval_ms, std::uint16_t api_port,
                                        std::stop_token stop = {});

}  // namespace quelt::engine
