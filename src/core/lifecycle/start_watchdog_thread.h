#pragma once
// The engine-start watchdog thread: created by the first engine start of the
// process, it watches the start-progress record and reports a start that
// hangs. Exactly one attempt per process: the record's watchdog_started flag
// is set atomically before the thread is made and never cleared, so a
// failure to create the thread is not retried.

#include <functional>

#include "core/lifecycle/engine_start_progress.h"

namespace quelt {

inline constexpr std::string_view kEngineStartWatchdogThreadName = "quelt-engine-start-watchdog";

// The first call on `progress` starts `body` on a detached thread named
// "quelt-engine-start-watchdog" and returns true; every later call does
// nothing and returns false. A thread that cannot be created is only
// logged at DEBUG.
bool spawn_engine_start_watchdog_once(EngineStartProgress& progress,
                                      std::move_only_function<void()> body);

// The process's record and engine_start_watchdog as the body.
bool spawn_engine_start_watchdog_once();

}  // namespace quelt
