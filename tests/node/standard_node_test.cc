/*
 * Checks how StandardNode is read and written through parse_node_json, parse_node_list_json and
 * serialize. Writing is compact, with members in declaration order, unlike the sorted value form.
 * Reading accepts an object or an array form. Failures are reported as the reader's text with a
 * line and column, which samples::read_outcome returns for comparison.
 */
#include "node/standard_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/node_samples.h"

namespace quelt::node {
namespace {

using samples::read_outcome;

// serialize appends to the string it is given, so a fresh string yields one node's text.
std::string write(const StandardNode& node) {
  std::string out;
  node.serialize(out);
  return out;
}

// Only the required members are given. group, subscription_id and rate come back none, latency is
// Unknown, extra is empty, and the unknown protocol key note is dropped. When written back, every
// optional TLS field appears as null, group and subscription_id appear as null, rate is left out,
// and extra is {}.
TEST(StandardNodeJson, SampleNodeReadsDefaultsAndWritesCompactText) {
  auto node = parse_node_json(
      R"({"id":"a","name":"b","server":"h","port":443,"protocol":{"note":"x","type":"anytls"},)"
      R"("tls":{"enabled":true,"insecure":false}})");
  ASSERT_TRUE(node.has_value()) << node.error().text();
  EXPECT_EQ(node->protocol, Protocol(AnyTLS{}));
  EXPECT_FALSE(node->group || node->subscription_id || node->rate);
  EXPECT_EQ(node->latency, Latency::unknown());
  EXPECT_TRUE(node->extra.empty());
  TlsConfig tls;
  tls.enabled = true;
  EXPECT_EQ(node->tls, tls);
  EXPECT_EQ(
      write(*node),
      R"({"id":"a","name":"b","server":"h","port":443,"protocol":{"type":"anytls","password":""},)"
      R"("tls":{"enabled":true,"server_name":null,"insecure":false,"alpn":null,"reality":null,)"
      R"("fingerprint":null},"group":null,"subscription_id":null,"latency":"Unknown","extra":{}})");
}

// Members follow declaration order at both the node and the TLS level. Latency is written as
// {"Value":120}, and a rate of 2.0 keeps its decimal. Keys nested in extra come out sorted, a
// before b, though they were given as b then a.
TEST(StandardNodeJson, WritesEveryFieldInDeclarationOrder) {
  StandardNode node = samples::node_of(AnyTLS{"p"});
  node.tls = TlsConfig{
      true,    "sni", false, std::vector<std::string>{"h2"}, RealityConfig{"pk", std::nullopt},
      "chrome"};
  node.group = "g";
  node.latency = Latency::value(120);
  node.rate = 2.0;
  node.extra["k"] = *json::parse(R"({"b":1,"a":[null]})");
  EXPECT_EQ(
      write(node),
      R"({"id":"id-1","name":"香港 01 \"专线\" ×1.5","server":"hk.example.com","port":443,)"
      R"("protocol":{"type":"anytls","password":"p"},"tls":{"enabled":true,"server_name":"sni",)"
      R"("insecure":false,"alpn":["h2"],"reality":{"public_key":"pk","short_id":null},)"
      R"("fingerprint":"chrome"},"group":"g","subscription_id":null,"latency":{"Value":120},)"
      R"("rate":2.0,"extra":{"k":{"a":[null],"b":1}}})");
}

TEST(StandardNodeJson, ReadsPortLatencyRateAndExtra) {
  // head has port 0 and an unknown remarks member. Each row appends one latency member before the
  // closing brace.
  const std::string head =
      R"({"id":"a","name":"b","server":"h","port":0,"protocol":{"type":"anytls"},)"
      R"("tls":{"enabled":true,"insecure":false},"remarks":[{"x":1}])";
  struct Row {
    std::string members;
    Latency latency;
  };
  // Only a Value member holding an integer within u32 reads as a value, and other members beside
  // it are ignored. A negative, fractional, float-spelt or too-large number reads as timeout, and
  // so does the exact string Timeout. Any other shape, including lower-case timeout, a string
  // Value, an empty object or null, reads as unknown rather than failing.
  const Row rows[] = {
      {R"("latency":{"Value":120})", Latency::value(120)},
      {R"("latency":{"Value":4294967295,"other":1})", Latency::value(4294967295u)},
      {R"("latency":{"Value":-5})", Latency::timeout()},
      {R"("latency":{"Value":1.5})", Latency::timeout()},
      {R"("latency":{"Value":120.0})", Latency::timeout()},
      {R"("latency":{"Value":4294967296})", Latency::timeout()},
      {R"("latency":"Timeout")", Latency::timeout()},
      {R"("latency":{"Value":"120"})", Latency::unknown()},
      {R"("latency":{})", Latency::unknown()},
      {R"("latency":"timeout")", Latency::unknown()},
      {R"("latency":"Unknown")", Latency::unknown()},
      {R"("latency":42)", Latency::unknown()},
      {R"("latency":true)", Latency::unknown()},
      {R"("latency":[])", Latency::unknown()},
      {R"("latency":null)", Latency::unknown()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.members);
    auto node = parse_node_json(head + "," + row.members + "}");
    ASSERT_TRUE(node.has_value()) << node.error().text();
    EXPECT_EQ(node->latency, row.latency);
    // A port of 0 is accepted when reading.
    EXPECT_EQ(node->port, 0);
  }

  // An integer rate reads as 1.0, and a repeated key inside extra keeps the later value.
  auto rated = parse_node_json(head + R"(,"rate":1,"extra":{"k":1,"k":2}})");
  ASSERT_TRUE(rated.has_value());
  EXPECT_EQ(rated->rate, 1.0);
  EXPECT_EQ(rated->extra.at("k"), 2);
  // A rate of null reads as none and is then left out of the written text.
  auto unrated = parse_node_json(head + R"(,"rate":null})");
  ASSERT_TRUE(unrated.has_value());
  EXPECT_FALSE(unrated->rate.has_value());
  EXPECT_EQ(write(*unrated).find("rate"), std::string::npos);
}

// The array has eight elements: group and subscription_id are given as null, and latency, rate and
// extra are left off and take their defaults.
TEST(StandardNodeJson, ArrayFormFillsTheLastThreeFields) {
  auto node = parse_node_json(
      R"(["a","b","h",443,{"type":"anytls"},)"
      R"({"enabled":true,"server_name":null,"insecure":false,"alpn":null,"reality":null,"fingerprint":null},)"
      R"(null,null])");
  ASSERT_TRUE(node.has_value()) << node.error().text();
  EXPECT_EQ(node->latency, Latency::unknown());
  EXPECT_FALSE(node->rate.has_value());
  EXPECT_TRUE(node->extra.empty());
}

// Each column is where the reader stood when it failed. Type and range errors stand at the end of
// the bad value, as port 65536 ending at column 46 shows. A duplicate key stands at the key's
// closing quote, column 14 for the second id. A missing field stands at the closing brace of its
// object, column 59 for server. An array form needs 11 elements, and a longer one fails as
// trailing characters.
TEST(StandardNodeJson, ErrorsCarryTheReaderTextsAndPositions) {
  struct Row {
    std::string text;
    std::string expected;
  };
  const std::string deep_extra =
      R"({"id":"a","name":"b","server":"h","port":443,"protocol":{"type":"anytls"},)"
      R"("tls":{"enabled":true,"insecure":false},"extra":{"k":)" +
      std::string(126, '[') + std::string(126, ']') + "}}";
  const std::string deep_protocol = samples::node_with_protocol(
      R"({"type":"anytls","deep":)" + std::string(126, '[') + std::string(126, ']') + "}");
  const Row rows[] = {
      {R"({"id":"a","name":"b","server":"h","port":65536,"protocol":{"type":"anytls"},"tls":{"enabled":true,"insecure":false}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 46"},
      {R"({"id":"a","name":"b","server":"h","port":-1,"protocol":{"type":"anytls"},"tls":{"enabled":true,"insecure":false}})",
       "invalid value: integer `-1`, expected u16 at line 1 column 43"},
      {R"({"id":"a","name":"b","server":"h","port":443.0,"protocol":{"type":"anytls"},"tls":{"enabled":true,"insecure":false}})",
       "invalid type: floating point `443.0`, expected u16 at line 1 column 46"},
      {R"({"id":"a","name":"b","server":"h","port":"443","protocol":{"type":"anytls"},"tls":{"enabled":true,"insecure":false}})",
       "invalid type: string \"443\", expected u16 at line 1 column 46"},
      {R"({"id":"a","name":"b","server":"h","port":443,"protocol":{"type":"anytls"},"tls":{"enabled":true,"insecure":false},"extra":null})",
       "invalid type: null, expected a map at line 1 column 126"},
      {R"({"id":"a","id":"a","name":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","name":"b","port":1,"protocol":{"type":"anytls"}})",
       "missing field `server` at line 1 column 59"},
      {R"({"id":"a","name":"b","server":"h","port":443,"protocol":{"type":"VLESS"},"tls":{"enabled":true,"insecure":false}})",
       "unknown variant `VLESS`, expected one of `vmess`, `vless`, `shadowsocks`, `ssr`, `trojan`, "
       "`hysteria2`, `tuic`, `wireguard`, `shadowtls`, `anytls` at line 1 column 71"},
      {R"({"id":"a","name":"b","server":"h","port":443,"protocol":{},"tls":{"enabled":true,"insecure":false}})",
       "missing field `type` at line 1 column 58"},
      {R"({"id":"a","name":"b","server":"h","port":443,"protocol":[],"tls":{"enabled":true,"insecure":false}})",
       "missing field `type` at line 1 column 58"},
      {R"({"id":"a","name":"b","server":"h","port":443,"protocol":"vmess","tls":{"enabled":true,"insecure":false}})",
       "invalid type: string \"vmess\", expected internally tagged enum Protocol at line 1 column "
       "63"},
      {R"({"id":"a","name":"b","server":"h","port":443,"protocol":{"type":5},"tls":{"enabled":true,"insecure":false}})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 65"},
      {R"({"id":"a","name":"b","server":"h","port":443,"protocol":{"type":"anytls"},"tls":{"enabled":true}})",
       "missing field `insecure` at line 1 column 96"},
      {R"({"id":"a","name":"b","server":"h","port":443,"protocol":{"type":"anytls"},"tls":{"insecure":true}})",
       "missing field `enabled` at line 1 column 97"},
      {R"({"id":"a","name":"b","server":"h","port":443,"protocol":{"type":"anytls"},"tls":{"enabled":true,"insecure":false,"alpn":"h2"}})",
       "invalid type: string \"h2\", expected a sequence at line 1 column 124"},
      {R"({"id":"a","name":"b","server":"h","port":443,"protocol":{"type":"anytls"},"tls":{"enabled":true,"insecure":false,"reality":{}}})",
       "missing field `public_key` at line 1 column 125"},
      {R"({"id":"a","name":"b","server":"h","port":443,"protocol":{"type":"anytls"},"tls":{"enabled":true,"insecure":false,"reality":["k"]}})",
       "invalid length 1, expected struct RealityConfig with 2 elements at line 1 column 128"},
      {R"({"id":"a","name":"b","server":"h","port":443,"protocol":{"type":"anytls"},"tls":[true,null,false]})",
       "invalid length 3, expected struct TlsConfig with 6 elements at line 1 column 97"},
      {R"({"id":"a","name":"b","server":"h","port":443,"protocol":{"type":"anytls"},"tls":5})",
       "invalid type: integer `5`, expected struct TlsConfig at line 1 column 81"},
      {R"({"id":"a","name":"b","server":"h","port":443,"protocol":{"type":"anytls"},"tls":{"enabled":true,"insecure":false},"group":1})",
       "invalid type: integer `1`, expected a string at line 1 column 123"},
      {R"({"id":"a","name":"b","server":"h","port":443,"protocol":{"type":"anytls"},"tls":{"enabled":true,"insecure":false},"rate":"1"})",
       "invalid type: string \"1\", expected f64 at line 1 column 124"},
      {R"({"id":"a","name":null})", "invalid type: null, expected a string at line 1 column 21"},
      {R"(5)", "invalid type: integer `5`, expected struct StandardNode at line 1 column 1"},
      {R"(["a","b","h",443,{"type":"anytls"},[true,null,false,null,null,null],null,null,null,null,{},1])",
       "trailing characters at line 1 column 92"},
      {R"(["a","b","h",443,{"type":"anytls"},[true,null,false,null,null,null],null])",
       "invalid length 7, expected struct StandardNode with 11 elements at line 1 column 73"},
      {R"({"id":"a","name":"b","server":"h","port":443,"protocol":{"type":"anytls"},"tls":{"enabled":true,"insecure":false}} x)",
       "trailing characters at line 1 column 116"},
      {deep_extra, "recursion limit exceeded at line 1 column 253"},
      // The buffered protocol body counts towards the same limit.
      {deep_protocol, "recursion limit exceeded at line 1 column 206"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(read_outcome(row.text), row.expected);
  }
}

// A list parses only if every node does. The first bad node's error is returned with its line
// counted from the newline before it, and with kind Data. A lone object is rejected at column 0,
// and an unclosed list fails with kind Eof.
TEST(StandardNodeJson, ListFailsAsAWholeAtTheFirstBadNode) {
  const std::string good = samples::node_with_protocol(R"({"type":"anytls"})");
  auto list = parse_node_list_json(" [" + good + ",\n" + good + "] ");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(parse_node_list_json("[]")->size(), 0u);

  auto bad = parse_node_list_json("[" + good + ",\n{\"id\":1}]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid type: integer `1`, expected a string at line 2 column 7");
  EXPECT_EQ(bad.error().kind, json::JsonError::Kind::Data);

  auto object = parse_node_list_json(good);
  ASSERT_FALSE(object.has_value());
  EXPECT_EQ(object.error().text(), "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(parse_node_list_json("[" + good).error().kind, json::JsonError::Kind::Eof);
}

}  // namespace
}  // namespace quelt::node
