#pragma once
// The canonical text of a node list: equal texts mean the lists hold the
// same nodes, whatever their order and whatever the member order of the
// JSON they came from. The engine reload check compares the running
// engine's list with a new one this way. The text is built and compared
// within one process; it is never stored or sent.
//
// Pure functions.

#include <span>
#include <string>

#include "node/standard_node.h"
#include "platform/json.h"

namespace quelt::node {

// One entry per node: name, server, port, the canonical text of the
// protocol value and of the TLS value, separated by U+0001; the entries
// sorted by bytes and joined by U+0002. id, group, subscription_id,
// latency, rate and extra are not part of a node's identity.
[[nodiscard]] std::string node_canonical_map(std::span<const StandardNode> nodes);

// Compact JSON with the members of every object in byte order of their
// keys. Keys are quoted the way error texts quote strings (backslash before
// a quotation mark or backslash; \t \r \n \0; other control characters as
// \u{hex}); for the keys that occur this is the JSON key.
[[nodiscard]] std::string canonical_json_text(const json::Value& value);

}  // namespace quelt::node
