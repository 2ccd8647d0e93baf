#pragma once
// The standby engine's idle watchdog: one detached thread per process,
// "quelt-standby-idle", that stops the standby engine once no test used it
// for the idle limit (300 s) and no batch delay test is unfinished, and
// ends when the standby engine is gone.
//
// The thread holds no core handle between its passes: it reaches the core
// through the statics' core slot on each pass, and ends when none is left.

#include <chrono>

#include "core/standby/standby_options.h"

namespace quelt {

class QueltCore;
struct CoreStatics;

// Starts the watchdog thread for the core's statics unless one runs. When
// no thread can be created the standby engine runs without an idle stop.
void spawn_standby_idle_watchdog(QueltCore& core);

enum class IdlePassOutcome { KeepWatching, Ended };

// One pass of the watchdog under engine_lifecycle_lock, at `now`: ends (and
// clears watchdog_running) when the standby engine is inactive, when the
// core is gone (the record is then inactive too), or after a successful
// idle stop. Idle means busy 0 and no use within `idle_limit` (a use later
// than `now` is recent); an idle engine is stopped only when no speed-test
// job is unfinished. A failed stop keeps watching.
[[nodiscard]] IdlePassOutcome standby_idle_pass(CoreStatics& statics,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::milliseconds idle_limit);

// The thread's loop: sleeps a tick, then runs a pass, until a pass ends it.
void standby_idle_watchdog(CoreStatics& statics, const StandbyOptions& options);

}  // namespace quelt
