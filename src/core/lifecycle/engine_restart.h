#pragma once
// Restarting the engine in place from what the session remembers of the
// last start: its nodes, binary and ports.
//
// Both run on the caller's thread and block for the stop and the start;
// never call them from a task of the core's runtime.

#include <expected>
#include <optional>
#include <string>

#include "foundation/core_error.h"

namespace quelt::engine {
class EngineManager;
}  // namespace quelt::engine

namespace quelt {

class QueltCore;

// Where a restart with the session's nodes failed: in its preparation (the
// engine untouched) or in the stop or the start.
enum class RestartStage { Preparation, EngineChange };

struct RestartError {
  CoreError error;
  RestartStage stage = RestartStage::Preparation;
};

// The restart of an engine kind without a control API (a node choice or a
// routing mode takes effect only through a new configuration). The caller
// holds the engine manager for reading and passes it in.
//
// Preparation: internal_lock_poisoned (the session lock is poisoned),
// engine_no_session (no nodes_json), engine_no_path (no binary_path),
// internal_serialize_failed, engine_node_not_found [head_node] (the head
// node is not in the list), engine_start_retries_exhausted [seconds]
// (crash circuit open). Engine change: engine_stop_failed,
// engine_restart_failed. `head_node`, when given, is moved to the head of
// the node list and becomes the configuration's chosen node; otherwise the
// session's selected node is. The routing mode is the session's. Ad
// blocking stays on and LAN sharing follows the session; the rest of the
// generator options keep their defaults.
[[nodiscard]] std::expected<void, RestartError> restart_engine_with_session_nodes(
    QueltCore& core, engine::EngineManager& manager, const std::optional<std::string>& head_node);

// Stops the engine and starts it again with the session's nodes, binary,
// ports and TUN flag, under engine_lifecycle_lock (the caller must not hold
// it, nor the engine manager lock). A running standby test engine comes back
// as the standby engine (TUN and LAN sharing off, its record active with a
// fresh use and generation, its idle watchdog asked for); any other as a
// formal start. engine_no_session / engine_no_path without an earlier start
// (nothing is stopped then); otherwise the stop's or the start's error
// (a failed start leaves the engine stopped).
[[nodiscard]] std::expected<void, CoreError> restart_with_current_session(QueltCore& core);

}  // namespace quelt
