#pragma once
// The real subscription parser in the shape the node model takes it. The
// node model sits below this module, so it cannot call the parser itself:
// node::parse_subscription_to_json takes the parser as a function, and
// callers above this module pass subscription_parse_function() (or call
// parse_subscription_to_json below, which does exactly that).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "node/node_value.h"
#include "node/standard_node.h"
#include "platform/json.h"

namespace quelt::subscription {

// SubscriptionParser::parse with its failure as display text
// ("Invalid format: 订阅内容为空").
[[nodiscard]] std::expected<std::vector<node::StandardNode>, std::string> parse_subscription_text(
    std::string_view text);

// parse_subscription_text as the node model's parser seam.
[[nodiscard]] node::SubscriptionParse subscription_parse_function();

// node::parse_subscription_to_json with the real parser: the document's
// nodes as node values, in document order, or the failure's display text.
[[nodiscard]] std::expected<std::vector<json::Value>, std::string> parse_subscription_to_json(
    std::string_view text);

}  // namespace quelt::subscription
