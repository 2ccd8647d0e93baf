#include "resilience/pre_proxy_config.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "support/log_capture.h"

namespace quelt::resilience {
namespace {

std::string doc_with_node(std::string_view node_members) {
  return std::string(R"({"enabled":true,"forced":false,"nodes":[{"name":"a","server":"h","port":1,)") +
         std::string(node_members) + "}]}";
}

PreProxyNode one_node(std::string_view node_members) {
  auto config = parse_pre_proxy_config(doc_with_node(node_members));
  EXPECT_TRUE(config.has_value()) << config.error().text();
  return config ? config->nodes.at(0) : PreProxyNode{};
}

TEST(PreProxyConfigRead, ReadsTheWholeDocument) {
  auto config = parse_pre_proxy_config(R"({"enabled":true,"forced":true,"nodes":[
      {"name":"n1","type":"VLESS","server":"s.example","port":443,"uuid":"u","flow":"f",
       "network":"ws","tls":true,"sni":"sni.example","udp":false,"skip-cert-verify":true,
       "client-fingerprint":"chrome","reality-opts":{"public-key":"pk","short-id":"sid"},
       "unknown":{"any":[1]}}]})");
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_TRUE(config->enabled);
  EXPECT_TRUE(config->forced);
  ASSERT_EQ(config->nodes.size(), 1u);
  const PreProxyNode& n = config->nodes[0];
  EXPECT_EQ(n.servername, "sni.example");
  EXPECT_EQ(n.reality_opts, (RealityOpts{"pk", "sid"}));
  EXPECT_EQ(n.udp, false);
  EXPECT_EQ(n.password, std::nullopt);
}

TEST(PreProxyConfigRead, RefusesWithTheReaderTexts) {
  struct Row {
    std::string text;
    std::string error;
  };
  const Row rows[] = {
      {doc_with_node(R"("type":"ss","cipher":"x","method":"y")"), "duplicate field `method`"},
      {doc_with_node(R"("type":"ss","method":"y","cipher":"x")"), "duplicate field `method`"},
      {doc_with_node(R"("type":"vless","sni":"x","servername":"y")"),
       "duplicate field `servername`"},
      {R"({"enabled":true,"forced":false,"nodes":[{"name":"a","type":"ss","server":"h"}]})",
       "missing field `port`"},
      {doc_with_node(R"("type":"ss","port":2)"), "duplicate field `port`"},
      {R"({"enabled":true,"forced":false,"nodes":[{"name":"a","type":"ss","server":"h","port":70000}]})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"enabled":false,"nodes":[]})", "missing field `forced`"},
      {R"({"enabled":true,"forced":false,"nodes":[1]})",
       "invalid type: integer `1`, expected struct PreProxyNode"},
      {doc_with_node(R"("type":"vless","reality-opts":"x")"),
       "invalid type: string \"x\", expected struct RealityOpts"},
      {R"("x")", "invalid type: string \"x\", expected struct PreProxyConfig"},
      {R"({"enabled":true,"forced":false,"nodes":[]} x)", "trailing characters"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto config = parse_pre_proxy_config(row.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(config.error().text().starts_with(row.error)) << config.error().text();
  }
}

TEST(PreProxyNodeConversion, BuildsTheSharedNode) {
  auto converted = to_standard_node(one_node(
      R"("type":"Trojan","password":"p","network":"grpc","tls":true,"servername":"sn",
         "client-fingerprint":"fp","reality-opts":{},"udp":true)"));
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->id, "preproxy-a");
  EXPECT_EQ(converted->name, "PreProxy-a");
  EXPECT_EQ(converted->server, "h");
  EXPECT_EQ(converted->port, 1);
  EXPECT_EQ(converted->group, "PreProxy");
  EXPECT_EQ(converted->subscription_id, std::nullopt);
  EXPECT_EQ(converted->rate, std::nullopt);
  EXPECT_EQ(converted->protocol,
            node::Protocol(node::Trojan{.password = "p", .transport = node::Grpc{""}}));
  EXPECT_EQ(converted->tls, (node::TlsConfig{.enabled = true,
                                             .server_name = "sn",
                                             .insecure = false,
                                             .alpn = std::nullopt,
                                             .reality = node::RealityConfig{"", std::nullopt},
                                             .fingerprint = "fp"}));
  EXPECT_EQ(converted->extra, (std::map<std::string, json::Value>{{"udp", true}}));
}

TEST(PreProxyNodeConversion, ProtocolsAndTransports) {
  struct Row {
    std::string members;
    node::Protocol protocol;
  };
  const Row rows[] = {
      {R"("type":"ss")", node::Shadowsocks{"aes-256-gcm", ""}},
      {R"("type":"shadowsocks","cipher":"chacha20","password":"p","network":"ws")",
       node::Shadowsocks{"chacha20", "p"}},
      {R"("type":"Hysteria2","password":"p")", node::Hysteria2{"p", {}, {}, {}, {}}},
      {R"("type":"hy2")", node::Hysteria2{}},
      {R"("type":"tuic","uuid":"u","password":"p")", node::TUIC{"u", "p", {}, {}, {}, {}}},
      {R"("type":"VLESS","uuid":"u","network":"WS")",
       node::VLESS{.uuid = "u", .flow = std::nullopt, .encryption = std::nullopt,
                   .transport = node::Tcp{}}},
      {R"("type":"vless","flow":"xtls","network":"ws")",
       node::VLESS{.uuid = "", .flow = "xtls", .encryption = std::nullopt,
                   .transport = node::WebSocket{"/", std::nullopt}}},
      {R"("type":"vmess","uuid":"u","network":"h2")",
       node::VMess{.uuid = "u", .alter_id = 0, .security = "auto", .transport = node::Http2{}}},
      {R"("type":"anytls","password":"p")", node::AnyTLS{"p"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.members);
    auto converted = to_standard_node(one_node(row.members));
    ASSERT_TRUE(converted.has_value());
    EXPECT_EQ(converted->protocol, row.protocol);
    EXPECT_FALSE(converted->tls.enabled);
    EXPECT_TRUE(converted->extra.empty());
  }
}

TEST(PreProxyNodeConversion, UnsupportedTypeWarnsAndGivesNone) {
  testing::LogCapture logs;
  EXPECT_EQ(to_standard_node(one_node(R"("type":"WireGuard","udp":null)")), std::nullopt);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{
                "WARN proxy_ffi::preproxy: [PreProxy] 节点 a 的协议 wireguard 不支持作前置代理，已跳过"
                "（前置代理支持 vless/vmess/ss/trojan/anytls/hysteria2/tuic）"});
}

}  // namespace
}  // namespace quelt::resilience
