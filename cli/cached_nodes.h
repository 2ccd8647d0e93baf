#pragma once
// The cached node list of the settings store (`nodes_json`: a JSON array of
// StandardNode objects as text) as the commands read it: the array of
// values, and the name shown for each node. Pure functions.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace quelt::cli {

// The name shown for a node whose "name" is missing or not a text.
inline constexpr std::string_view kUnknownNodeName = "unknown";

// The array's elements, each kept as it is. Anything but a JSON array (an
// empty text included) fails with the reader's message, e.g. "EOF while
// parsing a value at line 1 column 0".
[[nodiscard]] std::expected<std::vector<json::Value>, std::string> parse_cached_nodes(
    std::string_view nodes_json);

// The node's "name" when it is a text, else "unknown".
[[nodiscard]] std::string node_display_name(const json::Value& node);

}  // namespace quelt::cli
