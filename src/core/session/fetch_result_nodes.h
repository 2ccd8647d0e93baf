#pragma once
// The node array inside the text of a node-list fetch result: either the
// node-list envelope, whose member nodes_json carries the array as JSON
// text, or a bare JSON array. The nodes are not interpreted: each element
// stays the JSON value it is.
//
// Never fail; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace quelt {

// The elements of the array, in order; empty when no array can be read
// (logged at WARN with the length and the reader's error).
[[nodiscard]] std::vector<json::Value> parse_nodes_from_fetch_result(std::string_view text);

// The same array as compact JSON text; "[]" when none can be read.
[[nodiscard]] std::string nodes_json_from_fetch_result(std::string_view text);

}  // namespace quelt
