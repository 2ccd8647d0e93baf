/*
 * Tests for the reader that turns Clash-style proxy entries into StandardNode values. Single
 * entries go through clash_proxy_to_node. Lists go through read_clash_proxies, which returns the
 * accepted nodes and adds a name(type) label for each refused item, or through
 * ClashProxyCollector, which takes one tree per add() and hands back the nodes and labels on
 * finish(). Protocol, TLS and extra fields are compared as JSON text from the shared test helpers.
 */
#include "subscription/clash_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/yaml.h"
#include "platform/yaml_tree.h"
#include "subscription/reader_test_util.h"
#include "support/log_capture.h"

namespace quelt::subscription {
namespace {

using test::extra_json;
using test::protocol_json;
using test::tls_json;
using test::tls_summary;
using test::yaml_value;

// The entry reaches the reader as a json::Value, the sorted form that the document-order test
// compares against.
std::optional<node::StandardNode> read_clash_entry(std::string_view yaml) {
  return clash_proxy_to_node(yaml_value(yaml));
}

TEST(ClashReader, ReadsAWebSocketVmessEntryWhole) {
  const auto node = read_clash_entry(R"(
name: "🇭🇰 HK 01"
type: vmess
server: hk.example.com
port: 443
uuid: 1f0e3dad-9990-4c2e-8c3a-000000000001
alterId: 0
cipher: auto
tls: true
network: ws
ws-opts: {path: /ray, headers: {Host: cdn.example.com}}
client-fingerprint: chrome
udp: true
)");
  ASSERT_TRUE(node.has_value());
  test::expect_fresh_node_fields(*node);
  EXPECT_EQ(node->name, "🇭🇰 HK 01");
  EXPECT_EQ(node->server, "hk.example.com");
  EXPECT_EQ(node->port, 443);
  // cipher becomes security, and ws-opts supply the path and the Host header.
  EXPECT_EQ(protocol_json(*node),
            R"({"alter_id":0,"headers":{"Host":"cdn.example.com"},"path":"/ray",)"
            R"("security":"auto","transport_type":"websocket","type":"vmess",)"
            R"("uuid":"1f0e3dad-9990-4c2e-8c3a-000000000001"})");
  // With tls true and no sni or servername, the server name falls back to the server address, and
  // a missing skip-cert-verify leaves certificate checks on.
  EXPECT_EQ(tls_json(*node),
            R"({"alpn":null,"enabled":true,"fingerprint":"chrome","insecure":false,)"
            R"("reality":null,"server_name":"hk.example.com"})");
  // Every key here is consumed into protocol or TLS fields or not kept, so nothing passes through
  // to extra.
  EXPECT_EQ(extra_json(*node), "{}");
}

TEST(ClashReader, WalksItemsInOrderAndLabelsEveryFailure) {
  const json::Value proxies = yaml_value(R"(
- {name: A, server: a.example, port: "443", type: Trojan, password: p}
- {name: B, server: b.example, port: 65536, type: Trojan}
- {name: C, server: c.example, port: -1, type: Trojan}
- {name: D, server: d.example, port: 8.5, type: Trojan}
- {name: E, server: e.example, port: " 443", type: Trojan}
- {name: F, server: f.example, port: 443}
- just a string
- {name: 7, server: g.example, port: 443, type: [x]}
- {name: H, server: h.example, port: 443, type: snell}
- {name: I, port: 443, type: ss}
- {name: J, server: j.example, port: 0, type: ss, password: x}
)");
  std::vector<std::string> labels;
  const auto nodes = read_clash_proxies(proxies.get_ref<const json::Value::array_t&>(), labels);
  // Of eleven items only A and J pass. The string "443" is read as a port, and so is port 0.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].name, "A");
  EXPECT_EQ(nodes[0].port, 443);
  EXPECT_EQ(nodes[1].name, "J");
  EXPECT_EQ(nodes[1].port, 0);
  // Each node gets its own id, even within one list.
  EXPECT_NE(nodes[0].id, nodes[1].id);
  EXPECT_EQ(labels, (std::vector<std::string>{"B(Trojan)", "C(Trojan)", "D(Trojan)", "E(Trojan)",
                                              "F(?)", "?(?)", "?(?)", "H(snell)", "I(ss)"}));
}

// Items read in document order give the nodes their sorted form gives,
// down to the header chosen among several spellings of "Host" and the
// pass-through values, whose mappings come out sorted.
TEST(ClashReader, ItemsInDocumentOrderReadAsTheirSortedForm) {
  const std::string_view text = R"(
- {name: A, server: a.example, port: 443, type: vmess, uuid: u, network: ws,
   ws-opts: {headers: {host: later, HOST: [], Host: first}}, smux: {z: 1, a: {y: 2, b: 3}}}
- {type: ss, port: 8388, server: b.example, name: B, password: x, plugin: obfs,
   plugin-opts: {mode: tls, host: h.example}}
- {type: snell, name: C, server: c.example, port: 1}
)";
  const json::Value sorted = yaml_value(text);
  std::vector<std::string> read_labels;
  const auto read = read_clash_proxies(sorted.get_ref<const json::Value::array_t&>(), read_labels);
  const auto ordered = yaml::read_ordered(text);
  ASSERT_TRUE(ordered);
  // Feeds the same items one tree at a time, so their keys keep document order.
  ClashProxyCollector collector;
  for (const json::OrderedValue& item : *ordered) {
    const yaml::Tree tree = yaml::Tree::from_json(item);
    collector.add(tree.root());
  }
  std::vector<std::string> collected_labels;
  const auto collected = collector.finish(collected_labels);
  // The snell entry C is refused on both paths, which leaves two nodes to compare.
  EXPECT_EQ(read_labels, (std::vector<std::string>{"C(snell)"}));
  EXPECT_EQ(collected_labels, read_labels);
  ASSERT_EQ(read.size(), 2u);
  ASSERT_EQ(collected.size(), read.size());
  // Of host, HOST and Host, the value under Host wins, even though host comes first in the
  // document.
  EXPECT_NE(protocol_json(read[0]).find(R"("Host":"first")"), std::string::npos)
      << protocol_json(read[0]);
  for (std::size_t i = 0; i < collected.size(); ++i) {
    EXPECT_EQ(collected[i].name, read[i].name);
    EXPECT_EQ(protocol_json(collected[i]), protocol_json(read[i]));
    EXPECT_EQ(extra_json(collected[i]), extra_json(read[i]));
  }
  // Pass-through mappings come out with keys sorted at every depth, whichever path read them.
  EXPECT_EQ(extra_json(collected[0]), R"({"smux":{"a":{"b":3,"y":2},"z":1}})");
}

// Room set aside for a large document's nodes is not kept when the
// document held only a few.
TEST(ClashReader, RoomForALargeDocumentIsGivenBackWhenItHeldFewProxies) {
  const yaml::Tree tree =
      yaml::Tree::from_json(yaml_value("{name: A, server: a.example, port: 1, type: ss, "
                                       "cipher: aes-128-gcm, password: x}"));
  // Reserves room for 8 << 20, that is 8,388,608 nodes, before anything is added.
  ClashProxyCollector collector(std::size_t{8} << 20);
  collector.add(tree.root());
  std::vector<std::string> labels;
  const auto nodes = collector.finish(labels);
  ASSERT_EQ(nodes.size(), 1u);
  // finish() gives back the unused reservation, leaving at most two slots for the single node.
  EXPECT_LE(nodes.capacity(), 2u);
}

TEST(ClashReader, EmptyListGivesNoNodeAndNoLabel) {
  std::vector<std::string> labels;
  // An empty list yields no nodes and adds no labels.
  EXPECT_TRUE(read_clash_proxies({}, labels).empty());
  EXPECT_TRUE(labels.empty());
}

TEST(ClashReader, ReadsEveryProtocolWithItsDefaults) {
  struct Row {
    std::string_view entry;
    std::string_view protocol;
  };
  // The rows show how numbers are narrowed. alterId 4294967297 (2^32 + 1) comes out 1, reserved
  // 300 becomes 300 − 256 = 44, and shadowtls version 258 becomes 2. down 4294967296 and mtu 65536
  // come out null, while up "100 Mbps" reads as 100. A string where a number or boolean is
  // expected, such as alterId '2', disable-sni 'true' or reserved '1,2,3', reads as absent. Type
  // names match in any case, and short forms such as SS, hy2 and wg are accepted.
  const Row rows[] = {
      {"{name: a, server: s, port: 1, type: SS, password: p}",
       R"({"method":"aes-256-gcm","password":"p","type":"shadowsocks"})"},
      {"{name: a, server: s, port: 1, type: shadowsocks, cipher: chacha20-ietf-poly1305}",
       R"({"method":"chacha20-ietf-poly1305","password":"","type":"shadowsocks"})"},
      {"{name: a, server: s, port: 1, type: ssr, cipher: aes-256-cfb, password: p, "
       "protocol-param: '', protocolparam: x, obfsparam: o.example}",
       R"({"method":"aes-256-cfb","obfs":"plain","obfs_param":"o.example","password":"p",)"
       R"("protocol":"origin","protocol_param":null,"type":"ssr"})"},
      {"{name: a, server: s, port: 1, type: vmess, alterId: 4294967297}",
       R"({"alter_id":1,"security":"auto","transport_type":"tcp","type":"vmess","uuid":""})"},
      {"{name: a, server: s, port: 1, type: vmess, alterId: '2', cipher: none}",
       R"({"alter_id":0,"security":"none","transport_type":"tcp","type":"vmess","uuid":""})"},
      {"{name: a, server: s, port: 1, type: vless, uuid: u, flow: xtls-rprx-vision, "
       "encryption: ' NONE '}",
       R"({"flow":"xtls-rprx-vision","transport_type":"tcp","type":"vless","uuid":"u"})"},
      {"{name: a, server: s, port: 1, type: vless, uuid: u, encryption: ' mlkem768x25519plus.x '}",
       R"({"encryption":"mlkem768x25519plus.x","flow":null,"transport_type":"tcp",)"
       R"("type":"vless","uuid":"u"})"},
      // "WS" is not a network name: no ws-opts are read and the transport is tcp.
      {"{name: a, server: s, port: 1, type: trojan, password: p, network: WS, "
       "ws-opts: {path: /x}}",
       R"({"password":"p","transport_type":"tcp","type":"trojan"})"},
      {"{name: a, server: s, port: 1, type: trojan, network: grpc, path: svc}",
       R"({"password":"","service_name":"svc","transport_type":"grpc","type":"trojan"})"},
      {"{name: a, server: s, port: 1, type: vless, network: grpc, grpc-service-name: top, "
       "grpc-opts: {grpc-service-name: inner}}",
       R"({"flow":null,"service_name":"inner","transport_type":"grpc","type":"vless","uuid":""})"},
      {"{name: a, server: s, port: 1, type: vless, network: h2, "
       "h2-opts: {host: [h2.example, other], path: /h}}",
       R"({"flow":null,"host":"h2.example","path":"/h","transport_type":"http2",)"
       R"("type":"vless","uuid":""})"},
      {"{name: a, server: s, port: 1, type: vmess, network: httpupgrade, ws-path: /old, "
       "ws-opts: {headers: {HOST: up.example}}}",
       R"({"alter_id":0,"host":"up.example","path":"/old","security":"auto",)"
       R"("transport_type":"httpupgrade","type":"vmess","uuid":""})"},
      // The engine's own form of an HTTP upgrade entry: WebSocket options
      // that say so.
      {"{name: a, server: s, port: 1, type: vless, network: ws, "
       "ws-opts: {path: /u, headers: {Host: up.example}, v2ray-http-upgrade: true}}",
       R"({"flow":null,"host":"up.example","path":"/u","transport_type":"httpupgrade",)"
       R"("type":"vless","uuid":""})"},
      {"{name: a, server: s, port: 1, type: vless, network: ws, "
       "ws-opts: {path: /w, v2ray-http-upgrade: false}}",
       R"({"flow":null,"headers":null,"path":"/w","transport_type":"websocket","type":"vless",)"
       R"("uuid":""})"},
      {"{name: a, server: s, port: 1, type: hy2, password: '', auth: secret, up: 100 Mbps, "
       "down: 4294967296, obfs: '', obfs-password: op}",
       R"({"down_mbps":null,"obfs":"","obfs_password":"op","password":"secret",)"
       R"("type":"hysteria2","up_mbps":100})"},
      {"{name: a, server: s, port: 1, type: tuic, uuid: u, password: p, disable-sni: 'true', "
       "reduce-rtt: false, congestion-controller: bbr, udp-relay-mode: native}",
       R"({"congestion":"bbr","disable_sni":null,"password":"p","reduce_rtt":false,)"
       R"("type":"tuic","udp_relay_mode":"native","uuid":"u"})"},
      {"{name: a, server: s, port: 1, type: wg, private-key: k, public-key: pk, "
       "reserved: [1, 2, 300], mtu: 65536}",
       R"({"mtu":null,"peer_public_key":"pk","pre_shared_key":null,"private_key":"k",)"
       R"("reserved":[1,2,44],"type":"wireguard"})"},
      {"{name: a, server: s, port: 1, type: wireguard, reserved: '1,2,3', mtu: 1420, "
       "preshared-key: psk}",
       R"({"mtu":1420,"peer_public_key":"","pre_shared_key":"psk","private_key":"",)"
       R"("reserved":null,"type":"wireguard"})"},
      {"{name: a, server: st.example, port: 1, type: shadowtls, version: 258, password: p}",
       R"({"host":"st.example","password":"p","type":"shadowtls","version":2})"},
      {"{name: a, server: s, port: 1, type: shadowtls, host: ''}",
       R"({"host":"","password":"","type":"shadowtls","version":3})"},
      {"{name: a, server: s, port: 1, type: AnyTLS, password: p}",
       R"({"password":"p","type":"anytls"})"},
  };
  // The rows also show how fallbacks resolve. A present but empty ssr protocol-param gives null
  // rather than protocolparam, while hy2's empty password falls back to auth. grpc-opts beat a
  // top-level grpc-service-name, an h2 host list gives its first entry, and ws-path plus a HOST
  // header feed an httpupgrade transport. A vless encryption of none, in any case and spacing, is
  // dropped; other values are trimmed and kept.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    const auto node = read_clash_entry(row.entry);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(protocol_json(*node), row.protocol);
  }
}

TEST(ClashReader, DecidesTlsServerNameAndCertificateChecks) {
  struct Row {
    std::string_view entry;
    std::string_view tls;  // enabled, server name, insecure
  };
  // Only the boolean true turns tls on; the string 'true' does not. trojan and hy2 use TLS without
  // it, and ss does not. skip-cert-verify counts Yes and 1 but not a quoted 'on', 0 or
  // 9223372036854775808, one past the largest signed 64-bit integer. A non-string sni still blocks
  // the servername fallback, so the server address is used. An IP server gives no name, and a
  // servername is kept even with TLS off.
  const Row rows[] = {
      // A TLS VMess entry that says nothing about certificates is verified.
      {"{name: a, server: v.example, port: 1, type: vmess, tls: true}", "true v.example false"},
      {"{name: a, server: v.example, port: 1, type: vless, tls: true}", "true v.example false"},
      {"{name: a, server: v.example, port: 1, type: vmess, tls: 'true'}", "false - false"},
      {"{name: a, server: v.example, port: 1, type: vmess, tls: true, skip-cert-verify: Yes}",
       "true v.example true"},
      {"{name: a, server: v.example, port: 1, type: vmess, tls: true, skip-cert-verify: 'on'}",
       "true v.example false"},
      {"{name: a, server: v.example, port: 1, type: trojan, skip-cert-verify: 1}",
       "true v.example true"},
      {"{name: a, server: v.example, port: 1, type: trojan, skip-cert-verify: 0}",
       "true v.example false"},
      {"{name: a, server: v.example, port: 1, type: trojan, skip-cert-verify: 9223372036854775808}",
       "true v.example false"},
      {"{name: a, server: v.example, port: 1, type: trojan, sni: 123, servername: n.example}",
       "true v.example false"},
      {"{name: a, server: v.example, port: 1, type: vless, tls: true, sni: 123}",
       "true v.example false"},
      {"{name: a, server: v.example, port: 1, type: vless, servername: n.example}",
       "false n.example false"},
      {"{name: a, server: 10.0.0.1, port: 1, type: vless, tls: true}", "true - false"},
      {"{name: a, server: '2001:db8::1', port: 1, type: trojan}", "true - false"},
      {"{name: a, server: v.example, port: 1, type: ss}", "false - false"},
      {"{name: a, server: v.example, port: 1, type: HY2}", "true v.example false"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    const auto node = read_clash_entry(row.entry);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(tls_summary(*node), row.tls);
  }
}

TEST(ClashReader, ReadsAlpnRealityAndFingerprint) {
  // Non-string alpn items are dropped, a numeric short-id becomes null, and an empty
  // client-fingerprint stays an empty string.
  const auto listed = read_clash_entry(
      "{name: a, server: s, port: 1, type: vless, tls: true, alpn: [h2, 3, http/1.1], "
      "reality-opts: {public-key: pk, short-id: 5}, client-fingerprint: ''}");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(tls_json(*listed),
            R"({"alpn":["h2","http/1.1"],"enabled":true,"fingerprint":"","insecure":false,)"
            R"("reality":{"public_key":"pk","short_id":null},"server_name":"s"})");

  // With TLS off, none of alpn, reality or fingerprint is carried, and with no servername the
  // server name is null as well.
  const auto plain = read_clash_entry(
      "{name: a, server: s, port: 1, type: vless, alpn: h2, reality-opts: {short-id: ab}, "
      "client-fingerprint: 7}");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(tls_json(*plain), R"({"alpn":null,"enabled":false,"fingerprint":null,"insecure":false,)"
                              R"("reality":null,"server_name":null})");
}

TEST(ClashReader, CopiesPluginAndPassThroughKeysIntoExtra) {
  struct Row {
    std::string_view entry;
    std::string_view extra;
  };
  // The rows show that a plugin is copied with its plugin-opts, or an empty mapping when there are
  // none, while an empty plugin adds nothing. ports wins over hop-ports, and hop-ports alone is
  // written as ports. A null tfo, udp and dialer-proxy stay out of extra.
  const Row rows[] = {
      {"{name: a, server: s, port: 1, type: ss, plugin: obfs, "
       "plugin-opts: {mode: tls, host: bing.com}}",
       R"({"plugin":"obfs","plugin-opts":{"host":"bing.com","mode":"tls"}})"},
      {"{name: a, server: s, port: 1, type: ss, plugin: v2ray-plugin}",
       R"({"plugin":"v2ray-plugin","plugin-opts":{}})"},
      {"{name: a, server: s, port: 1, type: ss, plugin: ''}", "{}"},
      {"{name: a, server: s, port: 1, type: hy2, ports: 443-500, hop-ports: 600-700, "
       "hop-interval: 30, udp-over-tcp: true, ip-version: ipv4, tfo: null, smux: {enabled: true}}",
       R"({"hop-interval":30,"ip-version":"ipv4","ports":"443-500",)"
       R"("smux":{"enabled":true},"udp-over-tcp":true})"},
      {"{name: a, server: s, port: 1, type: hy2, hop-ports: 600-700, ip: 10.0.0.2/32}",
       R"({"ip":"10.0.0.2/32","ports":"600-700"})"},
      {"{name: a, server: s, port: 1, type: vless, packet-encoding: xudp, xudp: true, "
       "ipv6: 'fd00::2', udp: true, dialer-proxy: x}",
       R"({"ipv6":"fd00::2","packet-encoding":"xudp","xudp":true})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    const auto node = read_clash_entry(row.entry);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(extra_json(*node), row.extra);
  }
}

TEST(ClashReader, LogsTheParsedPlugin) {
  quelt::testing::LogCapture capture;
  ASSERT_TRUE(read_clash_entry("{name: 节点, server: s, port: 1, type: ss, plugin: obfs}"));
  // The log line is compared whole, including the node name and the plugin value.
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"INFO proxy_subscription::parser: [parser] "
                                     "Clash 插件已解析进 extra node=节点 plugin=obfs"});
}

}  // namespace
}  // namespace quelt::subscription
