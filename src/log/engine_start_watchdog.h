#pragma once
// The engine-start watchdog: a background thread that notices an engine
// start still running 75 s after it began, logs an ERROR line naming the
// step it is stuck in and sends one telemetry event about it. It only
// observes: it never cancels, retries or changes the start. Each start is
// reported at most once (the report clears in_progress).

#include <cstdint>
#include <functional>

#include "core/lifecycle/engine_start_progress.h"
#include "log/telemetry.h"

namespace quelt {

// A start counts as hung once it has run this long.
inline constexpr std::uint64_t kEngineStartHungMs = 75'000;

// One look at the record at wall-clock time `now_ms`. When a start is in
// progress and has run kEngineStartHungMs or longer (a clock reading before
// start_ms counts as 0 elapsed): logs ERROR "[telemetry/watchdog]
// engine_start 卡死" with elapsed_ms, step_id and step_name; when telemetry
// is set up, sends "engine_start hung >{s}s at step={name}" at level error
// under a scope pushed for this one event (tags engine_start.hung = "true"
// and engine_start.last_step, numeric extras engine_start.elapsed_ms and
// engine_start.step_id); then clears in_progress. True when it reported.
bool check_engine_start(EngineStartProgress& progress, std::uint64_t now_ms,
                        TelemetryGuard& telemetry);

// Checks after every `tick()` until a tick returns false.
void run_engine_start_watchdog(EngineStartProgress& progress, TelemetryGuard& telemetry,
                               const std::function<bool()>& tick,
                               const std::function<std::uint64_t()>& now_ms);

// The body of the thread "quelt-engine-start-watchdog" that the first engine
// start of the process creates: checks the process's record every 5 s
// (a monotonic sleep) with TELEMETRY_GUARD, forever.
[[noreturn]] void engine_start_watchdog();

}  // namespace quelt
