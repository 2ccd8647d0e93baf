/*
 * Blocks until the engine's control API answers GET /proxies with a 2xx status, the wait's time
 * runs out, the caller stops it, or another process is found on the port. wait_clash_api_ready
 * runs the polling loop as a runtime task under a hard limit, so a request that hangs past its own
 * limit cannot hold the caller. The loop checks its own time-out only after a failed poll. Each
 * pass first asks who listens on the port, and sends a request only when the listener is the
 * engine's process.
 */
#include "engine/clash_api_ready.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "engine/clash_api_client.h"
#include "engine/ownership/engine_listener.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kTarget = "proxy_engine::engine";

// Longer limits mean "never" in practice and would overflow the clock.
constexpr std::uint64_t kLongestWaitMs = std::uint64_t{1} << 40;

// Sends every request, and runs every sleep, with the task's stop token, so a stop or the outer
// hard limit can cut a pending request or an idle gap short.
ApiReadiness poll_until_ready(std::uint64_t timeout_ms, std::uint64_t poll_interval_ms,
                              EngineControlApi api, const std::stop_token& stop) {
  const std::uint16_t api_port = api.port;
  const std::string url = control_api_url(api_port, "/proxies");
  log::info(kTarget, fmt::format("[clash-api] wait_clash_api_ready: 开始轮询 url={}, "
                                 "timeout={}ms, poll={}ms",
                                 url, timeout_ms, poll_interval_ms));
  const auto client = clash_api_client(kReadyPollRequestTimeout);
  // The interval is capped at 2^40 ms before it becomes a signed milliseconds count, then raised
  // to the floor: 10 ms polls every 50 ms, and 0 does the same.
  const auto poll = std::max(std::chrono::milliseconds(std::min(poll_interval_ms, kLongestWaitMs)),
                             kReadyMinPollInterval);
  const auto start = runtime::Clock::now();
  std::uint64_t attempts = 0;
  for (;;) {
    ++attempts;
    // The listener is looked up again on every pass, because the engine may bind late and another
    // program may bind the port first.
    const PortListener listener = listener_of_process(api.port, api.engine_pid);
    if (listener == PortListener::Another) {
      log::warn(kTarget,
                fmt::format("[clash-api] wait_clash_api_ready: 端口 {} 的监听者不是引擎进程 "
                            "PID={}, 不再轮询 (第 {} 次轮询)",
                            api_port, api.engine_pid, attempts));
      return ApiReadiness::PortTaken;
    }
    // Nothing, or an owner that cannot be told, sends no request and falls through to the time-out
    // check as a failed poll.
    if (listener != PortListener::Process) {
      log::debug(
          kTarget,
          fmt::format("[clash-api] wait_clash_api_ready: 第 {} 次轮询未发出: {}", attempts,
                      listener == PortListener::Nothing
                          ? std::string("端口尚无监听者")
                          : fmt::format("无法判定监听者是否为引擎进程 PID={}", api.engine_pid)));
    } else if (const auto answer =
                   client->send({.port = api_port, .path = "/proxies", .cancel = stop});
               answer && answer->status >= 200 && answer->status <= 299) {
      log::info(kTarget, fmt::format("[clash-api] wait_clash_api_ready: 就绪 url={}, "
                                     "第 {} 次轮询命中, 耗时={}ms",
                                     url, attempts, runtime::elapsed_ms(start)));
      return ApiReadiness::Ready;
    } else if (answer) {
      log::debug(kTarget, fmt::format("[clash-api] wait_clash_api_ready: 第 {} 次轮询非 2xx "
                                      "(status={})",
                                      attempts, answer->status));
    } else {
      log::debug(kTarget, fmt::format("[clash-api] wait_clash_api_ready: 第 {} 次轮询失败: {}",
                                      attempts, answer.error().message));
    }
    // The check comes after the poll, so a timeout_ms of 0 still gets exactly one poll before
    // NotReady.
    const std::uint64_t elapsed = runtime::elapsed_ms(start);
    if (elapsed >= timeout_ms) {
      log::info(kTarget, "[clash-api] wait_clash_api_ready: 超时退出(调用方按 Err 降级)",
                {{"url", url}, {"attempts", attempts}, {"elapsed_ms", elapsed}});
      return ApiReadiness::NotReady;
    }
    // A false return from the sleep ends the wait as NotReady without another poll or another
    // time-out log.
    if (!runtime::sleep_for(poll, stop)) return ApiReadiness::NotReady;
  }
}

}  // namespace

ApiReadiness wait_clash_api_ready(runtime::Runtime& runtime, std::uint64_t timeout_ms,
                                  std::uint64_t poll_interval_ms, EngineControlApi api,
                                  std::stop_token stop) {
  // The time-out is clamped before the grace is added, so the sum cannot wrap: 5000 ms gives a
  // hard limit of 6000 ms.
  const std::uint64_t hard_ms = std::min(timeout_ms, kLongestWaitMs) +
                                static_cast<std::uint64_t>(kReadyHardLimitGrace.count());
  // The lambda captures by copy because it runs as the runtime's task, and the caller's `stop` is
  // handed to with_timeout rather than to the loop directly.
  auto polled = runtime.with_timeout(
      std::chrono::milliseconds(hard_ms),
      [=](std::stop_token task_stop) {
        return poll_until_ready(timeout_ms, poll_interval_ms, api, task_stop);
      },
      std::move(stop));
  // The task finished on its own, so its own outcome is returned, PortTaken included.
  if (polled) return *polled;
  if (polled.error().kind == runtime::TaskError::Kind::TimedOut) {
    // The logged limit adds 1000 ms to the unclamped time-out and saturates at the uint64 maximum
    // instead of wrapping.
    const std::uint64_t shown = timeout_ms > std::numeric_limits<std::uint64_t>::max() - 1000
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : timeout_ms + 1000;
    log::warn(kTarget, fmt::format("[clash-api] wait_clash_api_ready: 硬超时熔断 hard={}ms "
                                   "(内层等待挂起未返回)",
                                   shown));
  }
  // Any task error is NotReady, and only a hard time-out is logged.
  return ApiReadiness::NotReady;
}

}  // namespace quelt::engine
