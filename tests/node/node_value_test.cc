/*
 * Checks node_to_json_value and parse_subscription_to_json. A StandardNode becomes a json::Value
 * whose dump sorts members by key at every level, leaves rate out when it is none and writes a NaN
 * rate as null. Nodes come from samples::node_of. A subscription is serialized with text_of and
 * read back through stand_in_parser, which parse_subscription_to_json receives as a callback.
 */
#include "node/node_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "node/node_samples.h"

namespace quelt::node {
namespace {

// Stands in for the subscription parser: blank documents fail as it does,
// anything else is read as a node list.
std::expected<std::vector<StandardNode>, std::string> stand_in_parser(std::string_view text) {
  // Only space, tab, CR and LF count as blank here. The error text is the one the last test
  // expects to get back unchanged.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected("Invalid format: 订阅内容为空");
  }
  auto nodes = parse_node_list_json(text);
  // A list failure is prefixed with Parse error and carries the reader's full text, position
  // included.
  if (!nodes) return std::unexpected("Parse error: " + nodes.error().text());
  return *nodes;
}

// Joins each node's serialize output into a JSON array, which is the list form that
// parse_node_list_json reads.
std::string text_of(const std::vector<StandardNode>& nodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ",";
    nodes[i].serialize(out);
  }
  return out + "]";
}

// The dump is sorted at every level: node members, protocol members, tls members and nested extra
// objects, so x comes before y even though y was inserted first. Unset optionals appear as null,
// and an Unknown latency appears as a string.
TEST(NodeValue, MembersAreSortedAtEveryLevel) {
  StandardNode node = samples::node_of(VMess{"u", 0, "auto", WebSocket{"/p", std::nullopt}});
  node.rate = 2.0;
  node.extra["b"] = 1;
  node.extra["a"] = *json::parse(R"({"y":1,"x":2})");
  EXPECT_EQ(
      json::dump(node_to_json_value(node)),
      R"({"extra":{"a":{"x":2,"y":1},"b":1},"group":null,"id":"id-1","latency":"Unknown",)"
      R"("name":"香港 01 \"专线\" ×1.5","port":443,"protocol":{"alter_id":0,"headers":null,)"
      R"("path":"/p","security":"auto","transport_type":"websocket","type":"vmess","uuid":"u"},)"
      R"("rate":2.0,"server":"hk.example.com","subscription_id":null,"tls":{"alpn":null,)"
      R"("enabled":true,"fingerprint":null,"insecure":false,"reality":null,"server_name":null}})");
}

// part must occur as a substring of the dump. absent, when set, must not occur anywhere in it.
TEST(NodeValue, MembersLeftOutOrNullAsTheCompactForm) {
  struct Row {
    StandardNode node;
    std::string part;              // expected in the dumped value
    const char* absent = nullptr;  // a member that must not occur
  };
  StandardNode no_rate = samples::node_of(AnyTLS{});
  StandardNode half = no_rate;
  half.rate = 1.5;
  StandardNode nan = no_rate;
  nan.rate = std::nan("");
  // A rate of none is left out, while NaN becomes null. VLESS without encryption omits that key
  // but writes flow as null. An empty header map stays {}. For reserved, none gives null and an
  // empty vector gives [].
  const Row rows[] = {
      {no_rate, R"("port":443)", R"("rate")"},
      {half, R"("rate":1.5)"},
      {nan, R"("rate":null)"},
      {samples::node_of(VLESS{"u", std::nullopt, std::nullopt, Tcp{}}),
       R"({"flow":null,"transport_type":"tcp","type":"vless","uuid":"u"})", "encryption"},
      {samples::node_of(Trojan{"p", WebSocket{"/", HeaderMap{}}}), R"("headers":{})"},
      {
          samples::node_of(
              WireGuard{"a", "b", std::nullopt, std::vector<std::uint8_t>{1, 2, 3}, 1420}),
          R"("mtu":1420,"peer_public_key":"b","pre_shared_key":null,"private_key":"a","reserved":[1,2,3])",
      },
      {samples::node_of(WireGuard{}), R"("reserved":null)"},
      {samples::node_of(WireGuard{"", "", std::nullopt, std::vector<std::uint8_t>{}, std::nullopt}),
       R"("reserved":[])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.part);
    const json::Value value = node_to_json_value(row.node);
    const std::string text = json::dump(value);
    EXPECT_NE(text.find(row.part), std::string::npos) << text;
    if (row.absent != nullptr) {
      EXPECT_EQ(text.find(row.absent), std::string::npos) << text;
    }
  }
  // rows[5] is the WireGuard row with reserved 1,2,3. Its bytes and the node port must be unsigned
  // numbers in the value, not signed or float ones.
  const json::Value reserved = node_to_json_value(rows[5].node)["protocol"]["reserved"];
  EXPECT_TRUE(reserved[0].is_number_unsigned());
  EXPECT_TRUE(node_to_json_value(rows[0].node)["port"].is_number_unsigned());
}

TEST(NodeValue, SubscriptionBecomesValuesInParserOrder) {
  std::vector<StandardNode> nodes = {samples::node_of(AnyTLS{"1"}), samples::node_of(AnyTLS{"2"}),
                                     samples::node_of(Shadowsocks{"m", "3"})};
  // Each value must equal node_to_json_value of the node at the same index, so the parser's order
  // is kept.
  auto values = parse_subscription_to_json(text_of(nodes), stand_in_parser);
  ASSERT_TRUE(values.has_value()) << values.error();
  ASSERT_EQ(values->size(), 3u);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ((*values)[i], node_to_json_value(nodes[i]));
  }

  auto empty_list = parse_subscription_to_json("[]", stand_in_parser);
  ASSERT_TRUE(empty_list.has_value());
  EXPECT_TRUE(empty_list->empty());

  // A blank document reaches the caller with the parser's error text unchanged.
  EXPECT_EQ(parse_subscription_to_json(" \n", stand_in_parser).error(),
            "Invalid format: 订阅内容为空");
}

}  // namespace
}  // namespace quelt::node
