/*
 * Watches one engine child on a runtime task and settles its end in the shared engine state.
 * monitor_engine_exit sleeps one poll interval, takes the shared lock and leaves alone a state
 * whose start generation moved on or whose child handle is empty; otherwise it asks try_wait, and
 * a child still running sends it round again with the lock released. settle_exit then sets Idle
 * after a requested stop or Failed with a crash report, and the loop clears TUN mode for a TUN
 * start and drops the handle, all in one lock hold.
 */
#include "engine/exit_monitor.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "engine/crash_report.h"
#include "engine/engine_context.h"
#include "engine/engine_state.h"
#include "engine/tun_mode_flag.h"
#include "platform/log.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kTarget = "proxy_engine::crash_circuit";
constexpr std::string_view kEngine = "mihomo";
// An engine that ran this long before it ended clears the crash circuit.
constexpr std::chrono::seconds kStableUptime{60};

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// The task's own copy of what it needs; `now` and `started` come from the same monotonic clock, so
// uptime counts from the spawn call.
struct ExitMonitor {
  SharedEngineRef shared;
  std::uint64_t generation = 0;
  std::chrono::milliseconds poll{};
  MonotonicNow now;
  std::chrono::steady_clock::time_point started;
  CrashSinks sinks;

  std::uint64_t uptime_secs() const {
    // Whole seconds, truncated: 59.9 s reads as 59, short of kStableUptime; a negative span is
    // clamped to 0.
    const auto ran = std::chrono::duration_cast<std::chrono::seconds>(now() - started).count();
    return ran < 0 ? 0 : static_cast<std::uint64_t>(ran);
  }
};

EngineCrash crash_of(const EngineShared& engine, std::int32_t code, std::uint64_t uptime,
                     const std::string& state_pre) {
  return EngineCrash{.engine = std::string(kEngine),
                     .exit_code = code,
                     .uptime_secs = uptime,
                     .state_pre = state_pre,
                     .tail = tail_lines(engine.output.output_lines, kCrashTailLines)};
}

// Handles the child's end (or the failed question about it) under the lock.
void settle_exit(const ExitMonitor& monitor, EngineShared& engine,
                 const process::Result<std::optional<process::ExitStatus>>& exited) {
  const std::uint64_t uptime = monitor.uptime_secs();
  const std::string state_pre = debug_text(engine.state);
  // A failed try_wait is treated as a crash with exit code -1, even during a stop, and returns
  // before the stable-uptime reset.
  if (!exited) {
    const std::string reason = exited.error().message();
    log::error(kTarget, fmt::format("[{}] try_wait 错误: {} uptime={}s state_pre={}", kEngine,
                                    reason, uptime, state_pre));
    EngineCrash crash = crash_of(engine, -1, uptime, state_pre);
    engine.state = EngineState::failed(AdapterError::other(reason));
    report_engine_crash(crash, *monitor.sinks.circuit, *monitor.sinks.telemetry);
    return;
  }
  // An exit status that carries no code is reported as -1.
  const std::int32_t code = (*exited)->code().value_or(-1);
  log::info(kTarget, fmt::format("[{}] 进程退出: code={} uptime={}s state_pre={}", kEngine, code,
                                 uptime, state_pre));
  // Stopping marks a stop this program asked for, which ends without any crash report.
  if (engine.state.kind == EngineState::Kind::Stopping) {
    engine.state = EngineState::idle();
  } else {
    engine.state = EngineState::failed(AdapterError::process_died(code));
    EngineCrash crash = crash_of(engine, code, uptime, state_pre);
    add_tail_breadcrumbs(kEngine, crash.tail, *monitor.sinks.telemetry);
    report_engine_crash(crash, *monitor.sinks.circuit, *monitor.sinks.telemetry);
  }
  // After the report, so a crash after a long run leaves no block behind.
  if (uptime >= static_cast<std::uint64_t>(kStableUptime.count())) monitor.sinks.circuit->reset();
}

void monitor_engine_exit(const ExitMonitor& monitor, std::stop_token stop) {
  for (;;) {
    if (!runtime::sleep_for(monitor.poll, stop)) return;
    auto locked = monitor.shared->lock(stop);
    if (!locked) return;
    EngineShared& engine = **locked;
    // A newer start (another generation) or a stop that took the handle owns the state now, so the
    // monitor leaves it unchanged.
    if (engine.start_generation != monitor.generation || !engine.child) return;
    auto exited = engine.child->try_wait();
    if (exited && !*exited) continue;  // still running; the lock is released here
    settle_exit(monitor, engine, exited);
    if (engine.tun_started) set_tun_mode_active(false);
    engine.child.reset();
    return;
  }
}

}  // namespace

// The uptime clock starts here, when the monitor is spawned, not when the child was launched.
runtime::Task<void> spawn_exit_monitor(const EngineContext& context, SharedEngineRef shared,
                                       std::uint64_t generation, CrashSinks sinks) {
  ExitMonitor monitor{.shared = std::move(shared),
                      .generation = generation,
                      .poll = context.timings.exit_monitor_poll,
                      .now = context.clocks.monotonic_now,
                      .started = context.clocks.monotonic_now(),
                      .sinks = sinks};
  return context.runtime.spawn(
      [monitor = std::move(monitor)](std::stop_token stop) { monitor_engine_exit(monitor, stop); });
}

}  // namespace quelt::engine
