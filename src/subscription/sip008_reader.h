#pragma once
// Entries of a SIP008 document (Shadowsocks servers as JSON objects with
// "server", "server_port", "method", "password", "plugin", "plugin_opts",
// "remarks") turned into nodes.

#include <optional>

#include "node/standard_node.h"
#include "platform/json.h"

namespace quelt::subscription {

// The Shadowsocks node of one entry, or nothing for an entry that is not
// usable (the parser counts those).
[[nodiscard]] std::optional<node::StandardNode> sip008_entry_to_node(const json::Value& entry);

}  // namespace quelt::subscription
