#include "node/canonical.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/node_samples.h"
#include "node/node_value.h"

namespace quelt::node {
namespace {

TEST(CanonicalJsonText, SortsMembersAndQuotesKeys) {
  TlsConfig tls;
  tls.enabled = true;
  struct Row {
    json::Value value;
    std::string text;
  };
  const Row rows[] = {
      {protocol_to_json_value(AnyTLS{"p"}), R"({"password":"p","type":"anytls"})"},
      {tls_to_json_value(tls),
       R"({"alpn":null,"enabled":true,"fingerprint":null,"insecure":false,"reality":null,"server_name":null})"},
      {*json::parse(R"([{"b":[2.0,-1,"x\"y"],"a":{}},null,true])"),
       R"([{"a":{},"b":[2.0,-1,"x\"y"]},null,true])"},
      {*json::parse(R"({"k\"\\\t\u0001":1})"), R"({"k\"\\\t\u{1}":1})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(canonical_json_text(row.value), row.text);
  }
}

TEST(NodeCanonicalMap, IdentityIsNameServerPortProtocolAndTls) {
  const StandardNode a = samples::node_of(Trojan{"pw", WebSocket{"/p", std::nullopt}});
  StandardNode b = samples::node_of(AnyTLS{"p"});
  b.name = "b";
  const std::string base = node_canonical_map(std::vector<StandardNode>{a, b});
  EXPECT_EQ(node_canonical_map(std::vector<StandardNode>{b, a}), base);
  EXPECT_EQ(node_canonical_map(std::vector<StandardNode>{}), "");
  EXPECT_EQ(node_canonical_map(std::vector<StandardNode>{b}),
            "b\x01hk.example.com\x01"
            "443\x01{\"password\":\"p\",\"type\":\"anytls\"}\x01"
            "{\"alpn\":null,\"enabled\":true,\"fingerprint\":null,\"insecure\":false,"
            "\"reality\":null,\"server_name\":null}");
  const std::string one = node_canonical_map(std::vector<StandardNode>{b});
  EXPECT_EQ(node_canonical_map(std::vector<StandardNode>{b, b}), one + "\x02" + one);

  // Fields outside a node's identity leave the text alone.
  StandardNode same = a;
  same.id = "other";
  same.group = "g";
  same.subscription_id = "s";
  same.latency = Latency::value(5);
  same.rate = 3;
  same.extra["k"] = 1;
  EXPECT_EQ(node_canonical_map(std::vector<StandardNode>{same, b}), base);

  // Fields inside it change it.
  std::vector<StandardNode> changed(5, a);
  changed[0].name = "renamed";
  changed[1].port = 444;
  std::get<Trojan>(changed[2].protocol).password = "other";
  std::get<WebSocket>(std::get<Trojan>(changed[3].protocol).transport).path = "/q";
  changed[4].tls.insecure = true;
  for (const StandardNode& node : changed) {
    EXPECT_NE(node_canonical_map(std::vector<StandardNode>{node, b}), base);
  }
}

}  // namespace
}  // namespace quelt::node
