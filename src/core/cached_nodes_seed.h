#pragma once
// Hands the front end's cached node list to a core that has fetched none in
// this process. The standby engine for delay tests is built from the list
// the core last fetched; a later run that only has the stored cache would
// otherwise start it without nodes, or from the one node a single test
// names, and every other node would time out.
//
// Takes the cell "last_nodes_json" once; any thread but a worker of the
// core's runtime.

#include <string_view>

namespace quelt {

class QueltCore;

// Stores `nodes_json` as the last fetched node list when the core holds
// none (or a blank one) and `nodes_json` is not blank; a list fetched in
// this process is never replaced. True when it stored the list.
bool seed_last_nodes_json(QueltCore& core, std::string_view nodes_json);

}  // namespace quelt
