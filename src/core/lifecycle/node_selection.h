#pragma once
// The user's node choice: recorded in the session, checked against what the
// engine kind can run, and applied to the running engine through its
// control API (the main group "PROXY"); an engine kind without a control API
// is restarted with the node first. A successful choice is saved under
// "PROXY" in the group selections; every failure puts the session's previous
// choice back (the one this call saw, also when another call changed it in
// between).
//
// Synchronous: runs on the caller's thread and blocks for the control
// request or the restart; never call it from a task of the core's runtime,
// nor while holding the engine manager lock. The engine manager is held for
// reading throughout, so an engine start waits for the choice to end.

#include <expected>
#include <string>

#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// The front end's entry: writes the select marker first (it stays whatever
// the outcome), runs select_node, and after a success lets the health seam
// clear a fault notice that named another node.
[[nodiscard]] std::expected<void, CoreError> select_node_entry(QueltCore& core, std::string name);

// Errors: config_protocol_unsupported [reason] when the engine kind cannot
// run the named node of the session's list (nothing is sent to the engine;
// the reason is the protocol's badge, or "VLESS Encryption"); the control
// API's failure as core_error_from_engine makes it (engine_not_running,
// engine_api_request_failed, ...); on the restart path the restart's
// errors. A name missing from the list is left to the engine to judge, and
// a list that does not parse only skips the check.
[[nodiscard]] std::expected<void, CoreError> select_node(QueltCore& core, const std::string& name);

}  // namespace quelt
