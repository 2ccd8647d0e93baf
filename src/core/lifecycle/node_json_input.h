#pragma once
// Node lists as the core's callers hand them over: JSON text that holds
// either a list of nodes or a single node object. Text that begins with "["
// after leading white space is read as a list; anything else (blank text
// included) as one node, which becomes a list of one.
//
// Pure apart from the failure report; any thread may call these.

#include <expected>
#include <string_view>
#include <vector>

#include "foundation/core_error.h"
#include "node/standard_node.h"
#include "platform/json.h"

namespace quelt {

class TelemetryGuard;

// The nodes, or the reader's error.
[[nodiscard]] std::expected<std::vector<node::StandardNode>, json::JsonError>
parse_node_list_or_single(std::string_view json);

// The same, reporting a failure under "{call_site}.array" or
// "{call_site}.single" (parse_nodes_with_telemetry) and returning
// internal_serialize_failed (its ERROR line carries the error without the
// values it quotes).
[[nodiscard]] std::expected<std::vector<node::StandardNode>, CoreError> parse_nodes_for_call_site(
    TelemetryGuard& telemetry, std::string_view json, std::string_view call_site);

}  // namespace quelt
