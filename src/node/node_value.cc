/*
 * Builds node value trees member by member. tls_to_json_value is also used by the canonical map.
 * parse_subscription_to_json runs the parser it is given and converts the resulting nodes one at a
 * time, in order.
 */
#include "node/node_value.h"

#include <cmath>
#include <utility>

namespace quelt::node {
namespace {

// An absent string becomes a default value, which the node value uses as its JSON null.
json::Value optional_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

json::Value tls_to_json_value(const TlsConfig& tls) {
  json::Value o = json::Value::object();
  o["enabled"] = tls.enabled;
  o["server_name"] = optional_value(tls.server_name);
  o["insecure"] = tls.insecure;
  o["alpn"] = tls.alpn ? json::Value(*tls.alpn) : json::Value();
  if (tls.reality) {
    json::Value reality = json::Value::object();
    reality["public_key"] = tls.reality->public_key;
    reality["short_id"] = optional_value(tls.reality->short_id);
    o["reality"] = std::move(reality);
  } else {
    o["reality"] = nullptr;
  }
  o["fingerprint"] = optional_value(tls.fingerprint);
  return o;
}

json::Value node_to_json_value(const StandardNode& node) {
  json::Value o = json::Value::object();
  o["id"] = node.id;
  o["name"] = node.name;
  o["server"] = node.server;
  // The port is widened so that it is stored as an unsigned number, like the other counters.
  o["port"] = static_cast<std::uint64_t>(node.port);
  o["protocol"] = protocol_to_json_value(node.protocol);
  o["tls"] = tls_to_json_value(node.tls);
  o["group"] = optional_value(node.group);
  o["subscription_id"] = optional_value(node.subscription_id);
  // Latency is tagged by shape: an object {"Value": delay} for a measured delay, and the bare
  // strings "Timeout" or "Unknown" otherwise.
  switch (node.latency.kind) {
    case Latency::Kind::Value: {
      json::Value delay = json::Value::object();
      delay["Value"] = static_cast<std::uint64_t>(node.latency.delay);
      o["latency"] = std::move(delay);
      break;
    }
    case Latency::Kind::Timeout:
      o["latency"] = "Timeout";
      break;
    case Latency::Kind::Unknown:
      o["latency"] = "Unknown";
      break;
  }
  // The dump writes a non-finite float as null; storing null makes the
  // value itself say so.
  if (node.rate) o["rate"] = std::isfinite(*node.rate) ? json::Value(*node.rate) : json::Value();
  json::Value extra = json::Value::object();
  // Extra entries are copied unchanged; the object then holds them in key order, whatever order
  // the node had.
  for (const auto& [key, value] : node.extra) extra[key] = value;
  o["extra"] = std::move(extra);
  return o;
}

std::expected<std::vector<json::Value>, std::string> parse_subscription_to_json(
    std::string_view text, const SubscriptionParse& parse) {
  auto nodes = parse(text);
  // The parser's failure text is passed through unchanged as the error.
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  std::vector<json::Value> values;
  values.reserve(nodes->size());
  for (StandardNode& node : *nodes) {
    values.push_back(node_to_json_value(node));
    // Clearing each node right after conversion keeps peak memory near one copy of the list, not a
    // full node list plus a full value list.
    node = StandardNode{};  // released once its value is built
  }
  return values;
}

}  // namespace quelt::node
