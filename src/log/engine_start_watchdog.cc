/*
 * Detects an engine start that has run past kEngineStartHungMs and reports it once.
 * check_engine_start inspects the shared EngineStartProgress record one time.
 * run_engine_start_watchdog drives that check from tick and clock functions the caller supplies,
 * and engine_start_watchdog drives it from a fixed 5 s sleep and the wall clock. Clearing
 * in_progress after a report is what stops later ticks from repeating it for the same start.
 */
#include "log/engine_start_watchdog.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "core/lifecycle/engine_start_step.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_log::watchdog";
constexpr std::chrono::seconds kTick{5};

}  // namespace

bool check_engine_start(EngineStartProgress& progress, std::uint64_t now_ms,
                        TelemetryGuard& telemetry) {
  if (!progress.in_progress.load()) return false;
  const std::uint64_t start_ms = progress.start_ms.load();
  // Clamped so that a wall clock reading earlier than start_ms counts as 0 elapsed instead of
  // wrapping. For example, start 1000 and now 80000 give 79000, which is past the 75000 threshold.
  const std::uint64_t elapsed = now_ms > start_ms ? now_ms - start_ms : 0;
  if (elapsed < kEngineStartHungMs) return false;

  const std::uint32_t step = progress.step_id.load();
  const std::string name(engine_start_step_name(step));
  log::error(kTarget, "[telemetry/watchdog] engine_start 卡死",
             {{"elapsed_ms", elapsed}, {"step_id", step}, {"step_name", name}});
  if (telemetry.is_set()) {
    telemetry.with_scope(
        [&](sentry::Scope& scope) {
          scope.set_tag("engine_start.hung", "true");
          scope.set_tag("engine_start.last_step", name);
          scope.set_extra("engine_start.elapsed_ms", elapsed);
          scope.set_extra("engine_start.step_id", step);
        },
        [&] {
          // Seconds are truncated, so 79000 ms prints as "hung >79s".
          telemetry.capture_message(
              fmt::format("engine_start hung >{}s at step={}", elapsed / 1000, name),
              sentry::Level::Error);
        });
  }
  progress.in_progress.store(false);
  return true;
}

void run_engine_start_watchdog(EngineStartProgress& progress, TelemetryGuard& telemetry,
                               const std::function<bool()>& tick,
                               const std::function<std::uint64_t()>& now_ms) {
  while (tick()) check_engine_start(progress, now_ms(), telemetry);
}

void engine_start_watchdog() {
  for (;;) {
    // sleep_for without a stop token only returns after the full time.
    runtime::sleep_for(kTick);
    check_engine_start(engine_start_progress, wall_clock_ms(), TELEMETRY_GUARD);
  }
}

}  // namespace quelt
