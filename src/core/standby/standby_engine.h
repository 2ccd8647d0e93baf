#pragma once
// The standby test engine: the engine the core starts on its own for delay
// tests and health checks while the user has no connection up. It is a
// normal engine start (TUN off, LAN sharing off, free local ports) for the
// cached node list, marked in the statics' standby_state record, and
// stopped by the idle watchdog (core/standby_watchdog.h) once unused.
//
// The record's generation names one life of the standby engine: a stop
// request carries the generation it saw and does nothing once the record
// moved on (a new standby start, a formal start, any engine stop), so an
// old request never stops a newer engine.
//
// Synchronous; never call these from a task of the core's runtime.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/standby/standby_watchdog.h"
#include "foundation/core_error.h"

namespace quelt {

class QueltCore;
struct CoreStatics;

// Budget of the reuse check's GET /proxies.
inline constexpr std::uint64_t kReuseCheckProxiesMs = 800;

// Records a test use: last_use = now, only while the standby engine is
// active.
void record_standby_use(CoreStatics& statics);

// The control API port of an engine that already runs and may serve a test
// of `nodes_json`, or none. The core's own running engine always serves; a
// live engine the core does not run (another invocation's) serves unless it
// answers that it knows none of the first three named nodes. Needs no lock.
[[nodiscard]] std::optional<std::uint16_t> reusable_test_engine_port(
    QueltCore& core, const std::optional<std::string>& nodes_json);

// A usable control API port: a reusable engine's, or that of a newly
// started standby engine (which is then marked active and watched).
// Errors: engine_nodes_empty, engine_binary_missing, engine_start_failed
// (no free port), engine_not_running (up without a control API port), and
// whatever the engine start returns. The caller holds
// engine_lifecycle_lock.
[[nodiscard]] std::expected<std::uint16_t, CoreError> start_standby_engine(
    QueltCore& core, const std::optional<std::string>& nodes_json);

// Stops the standby engine of `generation`; a stale generation (or no
// active standby engine) is a logged no-op. After a stop the session's
// api_port and api_port_hint are 0 (no engine). A failed stop
// keeps the record active and returns the error. The caller holds
// engine_lifecycle_lock.
[[nodiscard]] std::expected<void, CoreError> stop_standby_engine(QueltCore& core,
                                                                 std::uint64_t generation);

// The front end's clean-up: stops an active standby engine under
// engine_lifecycle_lock, dropping any error. Does nothing, and takes no
// lock, when none is active.
void cleanup_standby_engine(QueltCore& core);

// A test engine for the last fetched node list, through the health seam's
// ensure_test_engine.
[[nodiscard]] std::expected<std::uint16_t, CoreError> ensure_standby_for_cached_nodes(
    QueltCore& core);

}  // namespace quelt
