/*
 * Picks a node the given engine kind can run, in one pass over the list. Nodes the engine rejects,
 * either as a node or by protocol tag, are skipped. The first node with a preferred protocol
 * returns at once, and otherwise the first runnable node seen is the fallback.
 */
#include "core/lifecycle/compilable_node.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "node/protocol.h"

namespace quelt {
namespace {

constexpr std::array<std::string_view, 4> kPreferredProtocols = {"vless", "vmess", "trojan",
                                                                 "shadowsocks"};

}  // namespace

std::optional<std::string> filter_compilable_nodes(std::span<const node::StandardNode> nodes,
                                                   node::EngineType engine) {
  const node::StandardNode* first_runnable = nullptr;
  for (const node::StandardNode& candidate : nodes) {
    if (!node::node_supported_by_engine(engine, candidate)) continue;
    const std::string_view protocol = node::protocol_tag(candidate.protocol);
    if (!node::engine_supports_protocol(engine, protocol)) continue;
    if (std::ranges::find(kPreferredProtocols, protocol) != kPreferredProtocols.end()) {
      return candidate.name;
    }
    // Only the first runnable non-preferred node is remembered. For example, if the first runnable
    // node uses some other protocol and the third is trojan, the third is returned; if no node has
    // a preferred protocol, the first runnable one is.
    if (first_runnable == nullptr) first_runnable = &candidate;
  }
  if (first_runnable == nullptr) return std::nullopt;
  return first_runnable->name;
}

}  // namespace quelt
