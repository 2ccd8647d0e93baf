#pragma once
// The questions every delay test asks before it measures: can the current
// engine kind be tested at all, must the campus-network pass run for the
// nodes' servers first, and which control API port to measure through (a
// given port that answers, a live engine holding the nodes, else the
// standby engine, through the health seam's ensure_test_engine).
//
// Synchronous: they block the calling thread on the core's runtime for
// probes and engine starts; never call them from a task of that runtime.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "engine/engine_type.h"
#include "foundation/core_error.h"
#include "node/standard_node.h"

namespace quelt {

class QueltCore;

// The engine kind delay tests work with: the engine manager's (read under
// its lock), or the kind the core's options name for tests.
[[nodiscard]] std::optional<engine::EngineType> delay_test_engine_type(QueltCore& core);

// True for Xray, which has no control API to measure through; logged with
// the caller's `label`. Other kinds: false, silently.
[[nodiscard]] bool is_xray_engine(QueltCore& core, std::string_view label);

// Which campus domains the pass considers.
enum class CampusDomains {
  All,                  // every campusNetwork domain
  NodeServerNamesOnly,  // only those equal to a node's server name
};

// The campus-network pass before a test. While an engine is up (or TUN is
// on) it only reuses cached verdicts, since a probe would go through that
// engine. With NodeServerNamesOnly and only address-literal servers, no
// pass runs.
void campus_check_for_nodes(QueltCore& core, std::span<const node::StandardNode> nodes,
                            CampusDomains domains);

// The control API port to measure `nodes_json` through (an array of nodes
// or one node object). A given port counts only when GET /version answers
// within 400 ms with our secret, so another engine's port falls back like a
// dead one; port 0 means none given. Errors: the standby start's CoreError,
// unchanged.
[[nodiscard]] std::expected<std::uint16_t, CoreError> resolve_test_api_port(
    QueltCore& core, std::uint16_t given_port, std::string_view nodes_json);

}  // namespace quelt
