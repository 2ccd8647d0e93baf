#pragma once
// The refresh command (menu key "refresh"): fetches the node list again
// (fetch_nodes_command.h). When the list changed (the ids each fetch gives
// its nodes do not count) while only the standby engine of the delay tests
// runs, that engine is rebuilt so the tests see the new nodes; a connection
// in use keeps its nodes until the user reconnects. Blocks the calling
// thread for the fetch and the rebuild.

#include <string>

#include "cli/engine/engine_stop.h"
#include "core/settings/app_settings.h"

namespace quelt {
class QueltCore;
}

namespace quelt::cli {

// `options`: how the old standby engine is stopped and the new one's
// binary found; every pause goes through its sleep.
void cmd_refresh(QueltCore& core, const std::string& data_dir, const AppSettings& settings,
                 const EngineStopOptions& options = {});

}  // namespace quelt::cli
