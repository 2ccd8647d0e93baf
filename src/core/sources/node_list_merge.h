#pragma once
// Node lists of several sources made into one: cleaning a source's nodes
// (pseudo nodes that carry account information, blocked names, a name
// prefix, the source's id, a node limit), the identity of a proxy, and the
// merge that appends one list to another with optional dedupe, a conflict
// rule and names made unique.
//
// Nodes are JSON values, as a rule StandardNode objects; members this code
// does not read pass through untouched, and a node that is not an object (or
// has members of other types) takes the defaults described below. Pure:
// no state, no lock, no I/O; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sources/node_count_update.h"
#include "platform/json.h"

namespace quelt {

using NodeList = std::vector<json::Value>;

struct NodeFilter {
  // Put in front of every kept node's name, without a separator.
  std::string_view name_prefix{};
  // Stop once this many nodes are kept; 0: no limit.
  std::uint32_t max_nodes = 0;
  // Lower-case words; a node whose lower-cased name holds one is dropped.
  // Empty entries drop nothing.
  std::span<const std::string> blocklist{};
  // Written as every kept object's `subscription_id`; empty: left alone.
  std::string_view subscription_id{};
  // Drops nodes whose names carry a link or account information (traffic
  // left, expiry, web site, contact).
  bool drop_info_nodes = false;
};

// The nodes that pass `filter`, in their order. The name checks look at the
// name before prefixing.
[[nodiscard]] NodeList filter_info_nodes(NodeList nodes, const NodeFilter& filter);

// "{type}|{server}:{port}|{protocol}|{tls}": the protocol type (the `type`
// of a `protocol` object, or a `protocol` string), the lower-case server,
// the port, and the compact JSON of `protocol` and `tls` (empty when
// missing). The name and the source take no part.
[[nodiscard]] std::string node_identity_key(const json::Value& node);

struct MergeRules {
  // Drops an incoming node whose identity a kept node already has.
  bool dedupe = true;
  // With dedupe: a base node whose identity an incoming node has gives way
  // (the incoming one is appended) instead of the incoming one.
  bool keep_extra = false;
};

// The base nodes that remain, in order, then the kept incoming nodes. Base
// nodes keep their names; an incoming node without a name is named
// "{server}:{port}", and one whose name is taken (by a kept node or a
// reserved proxy name such as "DIRECT") gets "-" and a four-hex-digit tag
// of its source and identity, then "-2", "-3"... until the name is free.
[[nodiscard]] NodeList merge_node_lists(NodeList base, NodeList incoming, MergeRules rules);

// For each item of `ids` (only its id is read), the number of nodes whose
// `subscription_id` is that id, in the same order.
[[nodiscard]] std::vector<NodeCountUpdate> count_nodes_by_subscription(
    const NodeList& nodes, std::span<const NodeCountUpdate> ids);

// Sets the node's `name` when the node is an object.
void set_node_name(json::Value& node, std::string_view name);

}  // namespace quelt
