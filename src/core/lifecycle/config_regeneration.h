#pragma once
// The configuration of the running engine built anew from the session, for a
// hot reload: the same nodes, ports, exits, DNS and preferences as the last
// start, with the current campus-network choices and remote rules, and the
// running engine's control API secret, so a reload never drops or changes
// it.
//
// Unlike a start it checks no crash circuit, records no progress, probes no
// port, refreshes only the second WARP account, integrates no pre-proxy
// (only its port), forces no LAN sharing off, sets no process group, and
// starts no new campus probe while an engine is up.
//
// Synchronous; never call it from a task of the core's runtime, nor while
// holding the engine manager lock (it takes it for reading).

#include <expected>
#include <string>

#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// Sets the session's tun_enabled to `tun` (the only session write) and
// returns the YAML document. Errors: internal_lock_poisoned (the session
// lock is poisoned), engine_no_session (no engine started yet),
// internal_serialize_failed (nodes_json is no JSON array of nodes),
// config_generate_failed.
[[nodiscard]] std::expected<std::string, CoreError> regenerate_config(QueltCore& core, bool tun);

}  // namespace quelt
