#pragma once
// The process-wide record of the engine start that is running now, and the
// two operations of the start that write it.
//
// The record is four independent atomics, each read and written with
// sequentially consistent single operations and no lock: the engine start
// never waits for the watchdog thread that reads it, and the watchdog never
// blocks a start. A reader may therefore see values of different moments for
// a short while (a new start_ms with the previous step). Engine starts are
// serialised by their callers, so two starts never write it at once.
//
// The record itself is header-only (the engine-start watchdog of the logging
// module reads it without linking the core); record_engine_start_step and
// finish_engine_start_progress live in the core library.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quelt {

class TelemetryGuard;

struct EngineStartProgress {
  // The EngineStartStep id recorded last; 0 until the first start.
  std::atomic<std::uint32_t> step_id{0};
  // A start is running and has not been reported as hung. Set at the start's
  // entry; cleared when it finishes or when the watchdog has reported it, so
  // each start is reported at most once.
  std::atomic<bool> in_progress{false};
  // Wall-clock milliseconds since the UNIX epoch at the start's entry; 0
  // when the clock read before the epoch.
  std::atomic<std::uint64_t> start_ms{0};
  // The watchdog thread has been started in this process; never cleared.
  std::atomic<bool> watchdog_started{false};
};

// The record of this process.
inline constinit EngineStartProgress engine_start_progress{};

// Wall-clock milliseconds since the UNIX epoch (whole milliseconds of the
// fraction); 0 when the clock reads before the epoch.
inline std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

// Stores `step` as the step reached. When telemetry is initialised, also
// sets the tag engine_start.last_step to the step's name and adds the
// breadcrumb {type "default", category "engine_start", level info, message
// "step {id}/13: {name}"} to the calling thread's scope. Never fails.
void record_engine_start_step(std::uint32_t step);

// Ends the progress of a start: clears in_progress. Unless the calling
// thread is unwinding an exception out of the start (then it stops there),
// records step 13 ("complete") and, when telemetry is initialised, adds the
// breadcrumb "complete success={} elapsed_ms={}" (milliseconds since
// start_ms, 0 when negative) at level info for success, warning otherwise.
void finish_engine_start_progress(bool success);

// The same on a given record and telemetry slot (the two above use the
// process's); `now_ms` is the wall clock's reading.
void record_engine_start_step(std::uint32_t step, EngineStartProgress& progress,
                              TelemetryGuard& telemetry);
void finish_engine_start_progress(bool success, EngineStartProgress& progress,
                                  TelemetryGuard& telemetry, std::uint64_t now_ms);

}  // namespace quelt
