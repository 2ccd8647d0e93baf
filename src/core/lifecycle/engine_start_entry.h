#pragma once
// The front end's connect: the formal (user) engine start, serialised with
// every other engine start, restart and standby work by the core's
// engine_lifecycle_lock. An active standby test engine is stopped first,
// and after a successful start no standby stop or idle pass may act on the
// new engine.
//
// Synchronous; never call it from a task of the core's runtime, nor while
// holding engine_lifecycle_lock or the engine manager lock.

#include <expected>

#include "core/lifecycle/engine_start.h"
#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// Stops an active standby engine (its failure is returned and nothing is
// started), runs engine_start with LAN sharing as the session says
// (request.no_lan is ignored), and after a success voids a standby record
// that is still active. The caller holds engine_lifecycle_lock.
[[nodiscard]] std::expected<void, CoreError> start_formal_engine(QueltCore& core,
                                                                 EngineStartRequest request);

// start_formal_engine under engine_lifecycle_lock.
[[nodiscard]] std::expected<void, CoreError> engine_start_entry(QueltCore& core,
                                                                EngineStartRequest request);

}  // namespace quelt
