/*
 * Each override forwards to one call on the borrowed core: the two stops go to the core's entry
 * points, and the two spawn queries go to the spawn gate in its engine context.
 */
#include "cli/engine/core_engine_stop.h"

#include "core/engine_entries.h"
#include "core/quelt_core.h"

namespace quelt::cli {

std::expected<void, CoreError> FacadeEngineStop::stop_engine() { return engine_stop_entry(core_); }

void FacadeEngineStop::stop_standby_engine() { cleanup_standby_engine(core_); }

engine::EngineSpawns FacadeEngineStop::shut_engine_spawns() {
  return core_.engine_context()->spawn_gate->shut();
}

engine::EngineSpawns FacadeEngineStop::engine_spawns_so_far() {
  return core_.engine_context()->spawn_gate->spawns_so_far();
}

}  // namespace quelt::cli
