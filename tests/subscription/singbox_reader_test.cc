/*
 * Tests singbox_outbound_to_node, which maps one sing-box outbound object to a standard node using
 * kBuiltinOutboundTypes and a SingBoxSkipCounts accumulator. An outbound of a built-in type raises
 * skipped_internal and gives no node. Any other outbound that gives no node raises
 * skipped_unsupported and logs why. Results are checked as sorted compact JSON of the protocol,
 * TLS and extra fields, built with the reader_test_util helpers, and as captured log lines.
 */
#include "subscription/singbox_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "subscription/reader_test_util.h"
#include "support/log_capture.h"

namespace quelt::subscription {
namespace {

using test::extra_json;
using test::json_value;
using test::protocol_json;
using test::tls_json;
using test::tls_summary;

// When the caller passes no counter, a local one takes the counts, so the reader is always handed
// a valid reference.
std::optional<node::StandardNode> read_outbound(std::string_view json,
                                                SingBoxSkipCounts* counts = nullptr) {
  SingBoxSkipCounts local;
  return singbox_outbound_to_node(json_value(json), kBuiltinOutboundTypes,
                                  counts != nullptr ? *counts : local);
}

TEST(SingBoxReader, KeepsProxiesAndCountsBuiltinOutbounds) {
  // alter_id 4294967298 exceeds 32 bits and reads as 2 (4294967298 - 4294967296); the key
  // "security" is ignored, so the cipher stays "auto".
  const json::Value outbounds = json_value(R"([
    {"type": "vmess", "server": "v.example", "server_port": 443, "uuid": "u",
     "security": "aes-128-gcm", "alter_id": 4294967298},
    {"type": "direct", "tag": "direct"},
    {"type": "selector", "tag": "proxy", "outbounds": ["vmess"]}
  ])");
  // One counter is shared by the whole loop, so it sums the skips over every outbound.
  SingBoxSkipCounts counts;
  std::vector<node::StandardNode> nodes;
  for (const json::Value& outbound : outbounds) {
    if (auto node = singbox_outbound_to_node(outbound, kBuiltinOutboundTypes, counts)) {
      nodes.push_back(std::move(*node));
    }
  }
  ASSERT_EQ(nodes.size(), 1u);
  test::expect_fresh_node_fields(nodes[0]);
  // Without "tag" the node is named after its type; "security" is not the
  // cipher key of an outbound.
  EXPECT_EQ(nodes[0].name, "vmess");
  EXPECT_EQ(nodes[0].server, "v.example");
  EXPECT_EQ(nodes[0].port, 443);
  EXPECT_EQ(protocol_json(nodes[0]),
            R"({"alter_id":2,"security":"auto","transport_type":"tcp","type":"vmess","uuid":"u"})");
  // Both direct and selector are built-in types, so together they give 2 internal skips and leave
  // the unsupported count at zero.
  EXPECT_EQ(counts.skipped_internal, 2u);
  EXPECT_EQ(counts.skipped_unsupported, 0u);
}

TEST(SingBoxReader, CountsEveryOutboundThatGivesNoNode) {
  struct Row {
    std::string_view outbound;
    std::vector<std::string> log;  // rendered lines
  };
  const std::string kFailed =
      "WARN proxy_subscription::parser: ⚠ sing-box outbound 转换失败（字段缺失或协议不支持）";
  const std::string kNoType =
      "DEBUG proxy_subscription::parser: [SubscriptionParser] sing-box outbound 缺 type 字段，跳过";
  // A non-object, an object without a type and one with a non-string type all give the debug line
  // about a missing type. "Direct" differs in case from a built-in type, so it counts as
  // unsupported. A float port, a port over 65535 and a missing server all fail. hysteria is not
  // read. An unsupported transport logs its own warning before the generic one.
  const Row rows[] = {
      {R"("vmess")", {kNoType}},
      {R"({})", {kNoType}},
      {R"({"type": 5, "server": "s", "server_port": 1})", {kNoType}},
      {R"({"type": "Direct"})", {kFailed + " outbound_type=Direct"}},
      {R"({"type": "shadowsocks", "server": "s", "server_port": 443.0})",
       {kFailed + " outbound_type=shadowsocks"}},
      {R"({"type": "shadowsocks", "server": "s", "server_port": 70000})",
       {kFailed + " outbound_type=shadowsocks"}},
      {R"({"type": "shadowsocks", "server_port": 1})", {kFailed + " outbound_type=shadowsocks"}},
      {R"({"type": "hysteria", "server": "s", "server_port": 1})",
       {kFailed + " outbound_type=hysteria"}},
      {R"({"type": "shadowsocks", "tag": "n", "server": "s", "server_port": 1,
           "transport": {"type": "kcp"}})",
       {"WARN proxy_subscription::parser: ⚠ [parser] sing-box transport 类型不支持，丢弃该节点 "
        "node=n transport=kcp",
        kFailed + " outbound_type=shadowsocks"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outbound);
    quelt::testing::LogCapture capture;
    SingBoxSkipCounts counts;
    // Each failing row adds exactly one unsupported skip and no internal skip.
    EXPECT_FALSE(read_outbound(row.outbound, &counts).has_value());
    EXPECT_EQ(counts.skipped_internal, 0u);
    EXPECT_EQ(counts.skipped_unsupported, 1u);
    EXPECT_EQ(capture.lines(), row.log);
  }
}

TEST(SingBoxReader, ReadsEveryProtocolAndTransport) {
  struct Row {
    std::string_view outbound;
    std::string_view protocol;
  };
  // A port may be "+8388" text. A non-string password becomes empty, and a missing method defaults
  // to aes-256-gcm. vmess takes its cipher from "method". ws maps to websocket and http to http2.
  // A non-string host falls back to the first value of a Host header, whatever its case. An empty
  // transport type means tcp. Bandwidth reads leading digits, and an overflow gives null. tuic
  // reads congestion_control, so a non-string value there gives null even beside "congestion". A
  // string disable_sni gives null. shadowtls 258 gives version 2.
  const Row rows[] = {
      {R"({"type": "shadowsocks", "server": "s", "server_port": "+8388", "password": 5})",
       R"({"method":"aes-256-gcm","password":"","type":"shadowsocks"})"},
      {R"({"type": "vmess", "server": "s", "server_port": 1, "method": "none",
           "transport": {"type": "ws", "path": "/w", "headers": {"Host": "cdn.example"}}})",
       R"({"alter_id":0,"headers":{"Host":"cdn.example"},"path":"/w","security":"none",)"
       R"("transport_type":"websocket","type":"vmess","uuid":""})"},
      {R"({"type": "vless", "server": "s", "server_port": 1, "uuid": "u", "flow": "xtls-rprx-vision",
           "encryption": "mlkem768x25519plus.x",
           "transport": {"type": "grpc", "service_name": "svc", "host": ["g.example"]}})",
       R"({"flow":"xtls-rprx-vision","service_name":"svc","transport_type":"grpc",)"
       R"("type":"vless","uuid":"u"})"},
      {R"({"type": "trojan", "server": "s", "server_port": 1, "password": "p",
           "transport": {"type": "http", "host": 5, "headers": {"HOST": ["h.example"]}}})",
       R"({"host":"h.example","password":"p","path":null,"transport_type":"http2","type":"trojan"})"},
      {R"({"type": "trojan", "server": "s", "server_port": 1,
           "transport": {"type": "httpupgrade", "path": "/u"}})",
       R"({"host":null,"password":"","path":"/u","transport_type":"httpupgrade","type":"trojan"})"},
      {R"({"type": "trojan", "server": "s", "server_port": 1, "transport": {"type": ""}})",
       R"({"password":"","transport_type":"tcp","type":"trojan"})"},
      {R"({"type": "hysteria2", "server": "s", "server_port": 1, "password": "p",
           "obfs": {"type": "salamander", "password": "op"}, "up_mbps": "50Mbps",
           "down_mbps": 4294967296})",
       R"({"down_mbps":null,"obfs":"salamander","obfs_password":"op","password":"p",)"
       R"("type":"hysteria2","up_mbps":50})"},
      {R"({"type": "tuic", "server": "s", "server_port": 1, "uuid": "u", "password": "p",
           "congestion_control": 1, "congestion": "bbr", "disable_sni": "true",
           "reduce_rtt": true, "udp_relay_mode": "quic"})",
       R"({"congestion":null,"disable_sni":null,"password":"p","reduce_rtt":true,)"
       R"("type":"tuic","udp_relay_mode":"quic","uuid":"u"})"},
      {R"({"type": "wireguard", "server": "s", "server_port": 1, "private_key": "k",
           "peer_public_key": "pk", "pre_shared_key": "psk", "reserved": [1, "x", 300],
           "mtu": 1280, "local_address": "10.0.0.2/32"})",
       R"({"mtu":1280,"peer_public_key":"pk","pre_shared_key":"psk","private_key":"k",)"
       R"("reserved":[1,44],"type":"wireguard"})"},
      {R"({"type": "shadowtls", "server": "st.example", "server_port": 1, "version": 258})",
       R"({"host":"st.example","password":"","type":"shadowtls","version":2})"},
      {R"({"type": "shadowtls", "server": "s", "server_port": 1,
           "tls": {"enabled": true, "server_name": "real.example"}})",
       R"({"host":"real.example","password":"","type":"shadowtls","version":3})"},
      {R"({"type": "anytls", "server": "s", "server_port": 1, "password": "p"})",
       R"({"password":"p","type":"anytls"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outbound);
    const auto node = read_outbound(row.outbound);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(protocol_json(*node), row.protocol);
  }
}

TEST(SingBoxReader, DecidesTlsFromTheTlsObject) {
  struct Row {
    std::string_view outbound;
    std::string_view tls;  // enabled, server name, insecure
  };
  // With TLS enabled and no server_name, the server doubles as the SNI unless it is an IP literal.
  // A string "true" does not enable TLS here, though json_truthy would accept it. trojan without a
  // tls object is on by default. A server_name is kept even when TLS stays off.
  const Row rows[] = {
      {R"({"type": "vless", "server": "v.example", "server_port": 1, "tls": {"enabled": true}})",
       "true v.example false"},
      {R"({"type": "vless", "server": "2001:db8::1", "server_port": 1, "tls": {"enabled": true}})",
       "true - false"},
      {R"({"type": "vmess", "server": "v.example", "server_port": 1,
           "tls": {"enabled": "true", "insecure": "true"}})",
       "false - false"},
      {R"({"type": "vmess", "server": "v.example", "server_port": 1,
           "tls": {"enabled": true, "insecure": true, "server_name": "sni.example"}})",
       "true sni.example true"},
      {R"({"type": "trojan", "server": "t.example", "server_port": 1})", "true t.example false"},
      {R"({"type": "vless", "server": "v.example", "server_port": 1,
           "tls": {"server_name": "sni.example"}})",
       "false sni.example false"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outbound);
    const auto node = read_outbound(row.outbound);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(tls_summary(*node), row.tls);
  }

  // Non-string ALPN entries are dropped, the uTLS fingerprint and REALITY keys are taken, and
  // server_name again falls back to the server.
  const auto full = read_outbound(R"({"type": "vless", "server": "s", "server_port": 1,
      "tls": {"enabled": true, "alpn": ["h2", 3], "utls": {"enabled": true, "fingerprint": "chrome"},
              "reality": {"enabled": true, "public_key": "pk", "short_id": "ab"}}})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(tls_json(*full),
            R"({"alpn":["h2"],"enabled":true,"fingerprint":"chrome","insecure":false,)"
            R"("reality":{"public_key":"pk","short_id":"ab"},"server_name":"s"})");
  // A single ALPN string is not read as a one-item list, so ALPN stays absent.
  const auto single_alpn =
      read_outbound(R"({"type": "vless", "server": "s", "server_port": 1, "tls": {"alpn": "h2"}})");
  ASSERT_TRUE(single_alpn.has_value());
  EXPECT_EQ(single_alpn->tls.alpn, std::nullopt);
}

TEST(SingBoxReader, FillsPluginAndWireGuardAddresses) {
  struct Row {
    std::string_view outbound;
    std::string_view extra;
  };
  // obfs-local is renamed obfs and its options are split into mode and host, and an empty plugin
  // name adds nothing. From a local_address list, the first IPv4 and first IPv6 entries win, and
  // "address" is ignored when local_address is present. "address" is used only as a fallback, and
  // an IPv6 value without a prefix length is kept as given.
  const Row rows[] = {
      {R"({"type": "shadowsocks", "server": "s", "server_port": 1, "method": "aes-128-gcm",
           "plugin": "obfs-local", "plugin_opts": "obfs=http;obfs-host=bing.com"})",
       R"({"plugin":"obfs","plugin-opts":{"host":"bing.com","mode":"http"}})"},
      {R"({"type": "shadowsocks", "server": "s", "server_port": 1, "plugin": ""})", "{}"},
      {R"({"type": "wireguard", "server": "s", "server_port": 1,
           "local_address": ["10.0.0.2/32", "fd00::2/128", "10.0.0.3/32"],
           "address": "10.9.9.9/32"})",
       R"({"ip":"10.0.0.2/32","ipv6":"fd00::2/128"})"},
      {R"({"type": "wireguard", "server": "s", "server_port": 1, "address": "fd00::5"})",
       R"({"ipv6":"fd00::5"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outbound);
    const auto node = read_outbound(row.outbound);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(extra_json(*node), row.extra);
  }
}

TEST(SingBoxReader, WarnsAboutAWireGuardOutboundWithoutAddress) {
  quelt::testing::LogCapture capture;
  // A local_address that is neither a string nor a list still yields a node, but with no address
  // in extra and a warning naming the tag.
  const auto node = read_outbound(
      R"({"type": "wireguard", "tag": "wg", "server": "s", "server_port": 1, "local_address": 5})");
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(extra_json(*node), "{}");
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"WARN proxy_subscription::parser: ⚠ [parser] sing-box WG "
                                     "outbound 缺 local_address，该节点无法出站 node=wg"});
}

}  // namespace
}  // namespace quelt::subscription
