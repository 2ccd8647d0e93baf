#include "cli/engine/core_engine_stop.h"

#include "core/engine_entries.h"

namespace quelt::cli {

std::expected<void, CoreError> FacadeEngineStop::stop_engine() { return engine_stop_entry(core_); }

void FacadeEngineStop::stop_standby_engine() { cleanup_standby_engine(core_); }

}  // namespace quelt::cli
