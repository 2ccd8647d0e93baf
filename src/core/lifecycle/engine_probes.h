#pragma once
// Small looks at the running engine away from the start and stop road: a
// liveness probe of one port,
// the node the health check switched to, and whether a new node list would
// need a new configuration.
//
// Synchronous: they block on the core's runtime for their requests and must
// not be called from a task of that runtime. None of them fails: whatever
// cannot be told counts as "no" (0, false).

#include <cstdint>
#include <string_view>

#include "core/engine_session.h"
#include "foundation/named_lock.h"

namespace quelt {

class QueltCore;

// Budget of the liveness probe of one control API port.
inline constexpr std::uint64_t kLivenessProbeMs = 400;

// The core's own engine is Running (asked under the engine manager's read
// lock).
[[nodiscard]] bool core_engine_running(QueltCore& core);

// GET /version on `port` answered 2xx within kLivenessProbeMs. Port 0 is
// false without a request.
[[nodiscard]] bool clash_api_alive_blocking(QueltCore& core, std::uint16_t port);

// Records the node the health check switched to: trimmed, absent when blank.
void set_selected_node(Cell<EngineSession>& session, std::string_view node);

// True when the core's engine runs and its node set (names, servers, ports,
// protocol and TLS settings; order ignored) differs from `nodes_json`'s.
// False whenever that cannot be told: no running engine, no node list in
// the session, a text that is not a node array.
[[nodiscard]] bool engine_needs_reload_for_nodes(QueltCore& core, std::string_view nodes_json);

}  // namespace quelt
