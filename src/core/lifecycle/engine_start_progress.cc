/*
 * Writes the process-wide start-progress record and the matching telemetry for each traced step of
 * an engine start. Both operations have two forms: one taking an explicit record, telemetry slot
 * and clock reading, and a thin wrapper bound to the process's record, TELEMETRY_GUARD and the
 * wall clock. The record is written without locks, so the watchdog can read it while a start runs.
 */
#include "core/lifecycle/engine_start_progress.h"

#include <fmt/format.h>

#include <exception>
#include <string>

#include "core/lifecycle/engine_start_step.h"
#include "log/telemetry.h"

namespace quelt {
namespace {

constexpr std::string_view kCategory = "engine_start";

void add_step_breadcrumb(TelemetryGuard& telemetry, std::string message, sentry::Level level) {
  sentry::Breadcrumb crumb;
  crumb.type = "default";
  crumb.category = kCategory;
  crumb.level = level;
  crumb.message = std::move(message);
  telemetry.add_breadcrumb(std::move(crumb));
}

}  // namespace

void record_engine_start_step(std::uint32_t step, EngineStartProgress& progress,
                              TelemetryGuard& telemetry) {
  // The step is stored before the telemetry check, so the watchdog sees progress even when
  // telemetry is not initialised.
  progress.step_id.exchange(step);
  if (!telemetry.is_set()) return;
  const std::string_view name = engine_start_step_name(step);
  telemetry.set_tag("engine_start.last_step", name);
  add_step_breadcrumb(telemetry, fmt::format("step {}/{}: {}", step, kLastEngineStartStep, name),
                      sentry::Level::Info);
}

void finish_engine_start_progress(bool success, EngineStartProgress& progress,
                                  TelemetryGuard& telemetry, std::uint64_t now_ms) {
  // Cleared first and unconditionally, so a start that leaves by an exception is no longer counted
  // as running or hung.
  progress.in_progress.exchange(false);
  // Leaving the start by an exception: only the flag is cleared, so that no
  // telemetry work runs while the failure unwinds.
  if (std::uncaught_exceptions() > 0) return;
  // Step 13 goes through the normal step path, so the last_step tag ends as "complete" on success
  // and on failure alike.
  record_engine_start_step(kLastEngineStartStep, progress, telemetry);
  if (!telemetry.is_set()) return;
  const std::uint64_t start_ms = progress.start_ms.load();
  // Guards the unsigned subtraction against a clock that stepped back: start_ms 1000 and now 1500
  // give 500, while now 900 gives 0 instead of wrapping.
  const std::uint64_t elapsed = now_ms > start_ms ? now_ms - start_ms : 0;
  add_step_breadcrumb(telemetry, fmt::format("complete success={} elapsed_ms={}", success, elapsed),
                      success ? sentry::Level::Info : sentry::Level::Warning);
}

void record_engine_start_step(std::uint32_t step) {
  record_engine_start_step(step, engine_start_progress, TELEMETRY_GUARD);
}

void finish_engine_start_progress(bool success) {
  finish_engine_start_progress(success, engine_start_progress, TELEMETRY_GUARD, wall_clock_ms());
}

}  // namespace quelt
