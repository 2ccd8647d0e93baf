#pragma once
// Hands the front end's cached node list and engine binary to a core that
// has fetched and started nothing in this process. The standby engine for
// delay tests is built from the list the core last fetched and runs the
// binary of the last engine start; a later run that only has the stored
// cache would otherwise start it without nodes, or from the one node a
// single test names (every other node would time out), or not at all.
//
// Each call takes one cell once ("last_nodes_json", "session"); any thread
// but a worker of the core's runtime.

#include <string_view>

namespace quelt {

class QueltCore;

// Stores `nodes_json` as the last fetched node list when the core holds
// none (or a blank one) and `nodes_json` is not blank; a list fetched in
// this process is never replaced. True when it stored the list.
bool seed_last_nodes_json(QueltCore& core, std::string_view nodes_json);

// Stores `binary_path` as the engine session's binary when the session has
// none (or a blank one) and `binary_path` is not blank. True when it
// stored the path.
bool seed_engine_binary(QueltCore& core, std::string_view binary_path);

}  // namespace quelt
