#pragma once
// Speaking to the engine an earlier run of the program started. A connect
// ends its process with the engine left running; the menu of a later run
// drives that engine through the core, which knows neither its control port
// (it started nothing) nor its secret. This hands the core both: the port
// the settings store records becomes the process's fallback control port,
// and the secret is read back from the engine kind's data directory, where
// every start keeps it. An engine this process started itself is unaffected
// (its own start's port and secret come first).

#include <cstdint>
#include <string>

#include "node/engine_support.h"

namespace quelt::cli {

// Port 0 changes nothing. A missing or unreadable secret file is left to
// the control requests (the engine refuses them; the menu reports that).
void reach_recorded_engine(const std::string& data_dir, node::EngineType kind,
                           std::uint16_t api_port);

}  // namespace quelt::cli
