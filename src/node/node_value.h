#pragma once
// Nodes as JSON value trees, for the merge of subscriptions, which filters
// and merges nodes as JSON before writing the merged list out as text.
//
// A node value carries the members of the compact form (same names, same
// kinds, null for an absent optional, "rate" and VLESS "encryption" left out
// when none) with every object's members sorted by key, since the value
// tree keeps them so. A whole rate is still a float (written "2.0"); a NaN
// or infinite rate is null.
//
// Pure functions.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node/standard_node.h"
#include "platform/json.h"

namespace quelt::node {

[[nodiscard]] json::Value node_to_json_value(const StandardNode& node);
// The "tls" object of a node value.
[[nodiscard]] json::Value tls_to_json_value(const TlsConfig& tls);

// The subscription parser: the nodes of a subscription document in
// document order, or the display text of its failure ("Invalid format:
// 订阅内容为空"). The subscription module provides the real one; node code
// takes it as an argument because that module builds on this one.
using SubscriptionParse =
    std::function<std::expected<std::vector<StandardNode>, std::string>(std::string_view text)>;

// Parses a subscription document with `parse` and turns its nodes, in
// order, into node values. The parser's failure text is the result's error;
// a document without nodes gives an empty list.
[[nodiscard]] std::expected<std::vector<json::Value>, std::string> parse_subscription_to_json(
    std::string_view text, const SubscriptionParse& parse);

}  // namespace quelt::node
