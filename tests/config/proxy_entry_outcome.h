#pragma once
// What the proxy entry writer makes of one node, as the tests compare it.

#include <string>

#include "config/proxy_entry.h"
#include "node/standard_node.h"
#include "platform/json.h"

namespace quelt::config {

// The entry as compact JSON, or "refused: " and the reason.
inline std::string outcome(const node::StandardNode& node) {
  auto entry = node_to_mihomo_proxy(node);
  return entry ? json::dump(*entry) : "refused: " + entry.error();
}

}  // namespace quelt::config
