/*
 * Adapts SubscriptionParser::parse to the node model's parser seam. The parse error becomes its
 * display text, and the function pointer handed out lets node::parse_subscription_to_json call
 * this parser.
 */
#include "subscription/node_list_parse.h"

#include "subscription/subscription_parser.h"

namespace quelt::subscription {

std::expected<std::vector<node::StandardNode>, std::string> parse_subscription_text(
    std::string_view text) {
  auto nodes = SubscriptionParser::parse(text);
  // Only the error's text survives; its structure is not passed on.
  if (!nodes) return std::unexpected(nodes.error().text());
  return std::move(*nodes);
}

node::SubscriptionParse subscription_parse_function() { return &parse_subscription_text; }

std::expected<std::vector<json::Value>, std::string> parse_subscription_to_json(
    std::string_view text) {
  return node::parse_subscription_to_json(text, subscription_parse_function());
}

}  // namespace quelt::subscription
