/*
 * Tests node_to_mihomo_proxy, which turns one StandardNode into a proxy entry for the engine or
 * gives a reason for refusing it; each row is compared as one string through outcome(). The tables
 * cover each protocol's keys and key order, refusals of nodes the engine cannot load, repairs
 * logged as warnings, and the exact TLS policy log lines. Other tests cover YAML round trips of
 * strings that look like other types and the standalone checkers check_ss2022_psk,
 * check_plugin_opts and check_port_list.
 */
#include "config/proxy_entry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/proxy_entry_outcome.h"
#include "node/vless_encryption.h"
#include "platform/yaml.h"
#include "support/log_capture.h"

namespace quelt::config {
namespace {

using node::StandardNode;

constexpr std::string_view kKey16 = "AAAAAAAAAAAAAAAAAAAAAA==";
constexpr std::string_view kKey32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Unlike the fixture's node_of, this one takes a port, so port 0 can be tested.
StandardNode node_of(std::string name, node::Protocol protocol, std::string server = "s.example",
                     std::uint16_t port = 443) {
  StandardNode node;
  node.id = "id";
  node.name = std::move(name);
  node.server = std::move(server);
  node.port = port;
  node.protocol = std::move(protocol);
  return node;
}

// Turns TLS on before set runs, so rows only fill in the fields they test.
StandardNode with_tls(StandardNode node, std::function<void(node::TlsConfig&)> set) {
  node.tls.enabled = true;
  set(node.tls);
  return node;
}

// Copies each top-level key of extra_json into node.extra, the pass-through fields; extra_json
// must parse.
StandardNode with_extra(StandardNode node, std::string_view extra_json) {
  const json::Value extra = json::parse(extra_json).value();
  for (const auto& [key, value] : extra.items()) node.extra[key] = value;
  return node;
}

// The expected strings fix key order as well as content. name, server, port, udp and type come
// first, then the protocol's own keys, then network and its options, then the TLS keys.
TEST(NodeToMihomoProxy, WritesEntryKeysForEveryProtocol) {
  struct Row {
    StandardNode node;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {with_tls(node_of("vm", node::VMess{"u-1", 0, "aes-128-gcm",
                                          node::WebSocket{
                                              "/ws", node::HeaderMap{{"Host", "cdn.example"}}}}),
                [](node::TlsConfig& tls) {
                  // With TLS on, server_name is written twice, as servername and as sni, and
                  // insecure becomes skip-cert-verify.
                  tls.server_name = "sni.example";
                  tls.insecure = true;
                  tls.alpn = std::vector<std::string>{"h2", "http/1.1"};
                  tls.fingerprint = "firefox";
                }),
       R"({"name":"vm","server":"s.example","port":443,"udp":true,"type":"vmess","uuid":"u-1","alterId":0,)"
       R"("cipher":"aes-128-gcm","network":"ws","ws-opts":{"path":"/ws","headers":{"Host":"cdn.example"}},)"
       R"("tls":true,"servername":"sni.example","sni":"sni.example","skip-cert-verify":true,)"
       R"("alpn":["h2","http/1.1"],"client-fingerprint":"firefox"})"},
      // TLS off for a protocol that does not need it: no TLS key at all.
      {[] {
         StandardNode n =
             node_of("vm-plain", node::VMess{"u-1", 2, "none", node::WebSocket{"", std::nullopt}});
         n.tls.server_name = "ignored.example";
         return n;
       }(),
       R"({"name":"vm-plain","server":"s.example","port":443,"udp":true,"type":"vmess","uuid":"u-1",)"
       R"("alterId":2,"cipher":"none","network":"ws","ws-opts":{"path":""}})"},
      {with_tls(node_of("vl",
                        node::VLESS{"u-2", "xtls-rprx-vision-udp443", " none ", node::Grpc{"svc"}}),
                [](node::TlsConfig& tls) {
                  // Reality with no short id writes an empty short-id and adds client-fingerprint
                  // chrome. The padded encryption " none " does not appear in the entry.
                  tls.server_name = "www.example";
                  tls.reality = node::RealityConfig{"pk", std::nullopt};
                }),
       R"({"name":"vl","server":"s.example","port":443,"udp":true,"type":"vless","uuid":"u-2",)"
       R"("flow":"xtls-rprx-vision-udp443","network":"grpc","grpc-opts":{"grpc-service-name":"svc"},)"
       R"("tls":true,"servername":"www.example","sni":"www.example","client-fingerprint":"chrome",)"
       R"("reality-opts":{"public-key":"pk","short-id":""}})"},
      {node_of("vl-h2",
               node::VLESS{"u", "short-flow", std::nullopt, node::Http2{"h.example", "/p"}}),
       R"({"name":"vl-h2","server":"s.example","port":443,"udp":true,"type":"vless","uuid":"u",)"
       R"("flow":"short-flow","network":"h2","h2-opts":{"path":"/p","host":["h.example"]}})"},
      {with_extra(node_of("ss", node::Shadowsocks{"aes-256-gcm", "pw"}),
                  R"({"plugin":"obfs","plugin-opts":{"mode":"tls","host":"b.example"}})"),
       R"({"name":"ss","server":"s.example","port":443,"udp":true,"type":"ss","cipher":"aes-256-gcm",)"
       R"("password":"pw","plugin":"obfs","plugin-opts":{"host":"b.example","mode":"tls"}})"},
      {node_of("ssr", node::ShadowsocksR{"aes-128-ctr", "pw", "", std::nullopt, "", "op"}),
       R"({"name":"ssr","server":"s.example","port":443,"udp":true,"type":"ssr","cipher":"aes-128-ctr",)"
       R"("password":"pw","protocol":"origin","obfs":"plain","obfs-param":"op"})"},
      // TLS forced for trojan: the server's domain becomes the SNI.
      {node_of("tj", node::Trojan{"p", node::HttpUpgrade{"/up", "up.example"}}, "t.example"),
       R"({"name":"tj","server":"t.example","port":443,"udp":true,"type":"trojan","password":"p",)"
       R"("network":"ws","ws-opts":{"path":"/up","headers":{"Host":"up.example"},"v2ray-http-upgrade":true},)"
       R"("tls":true,)"
       R"("servername":"t.example","sni":"t.example"})"},
      {node_of("tj-ip", node::Trojan{"p", node::Tcp{}}, "192.0.2.1"),
       R"({"name":"tj-ip","server":"192.0.2.1","port":443,"udp":true,"type":"trojan","password":"p","tls":true})"},
      {node_of("tj-ip6", node::Trojan{"p", node::Quic{"aes-128-gcm"}}, "2001:db8::1"),
       R"({"name":"tj-ip6","server":"2001:db8::1","port":443,"udp":true,"type":"trojan","password":"p","tls":true})"},
      {with_tls(node_of("hy", node::Hysteria2{"p", "salamander", "op", std::nullopt, 50}),
                [](node::TlsConfig&) {}),
       R"({"name":"hy","server":"s.example","port":443,"udp":true,"type":"hysteria2","password":"p",)"
       R"("obfs":"salamander","obfs-password":"op","up":100,"down":50,"tls":true,)"
       R"("servername":"s.example","sni":"s.example","alpn":["h3"]})"},
      {with_tls(node_of("tu", node::TUIC{"u", "p", "", std::nullopt, std::nullopt, ""}),
                [](node::TlsConfig& tls) { tls.alpn = std::vector<std::string>{"x"}; }),
       R"({"name":"tu","server":"s.example","port":443,"udp":true,"type":"tuic","uuid":"u","password":"p",)"
       R"("congestion-controller":"","reduce-rtt":true,"tls":true,"servername":"s.example",)"
       R"("sni":"s.example","alpn":["x"]})"},
      {node_of("tu2", node::TUIC{"u", "p", std::nullopt, false, false, "quic"}, "192.0.2.2"),
       R"({"name":"tu2","server":"192.0.2.2","port":443,"udp":true,"type":"tuic","uuid":"u","password":"p",)"
       R"("reduce-rtt":false,"disable-sni":false,"udp-relay-mode":"quic","tls":true,"alpn":["h3"]})"},
      {node_of("at", node::AnyTLS{"p"}, "192.0.2.7"),
       R"({"name":"at","server":"192.0.2.7","port":443,"udp":true,"type":"anytls","password":"p","tls":true})"},
      {node_of("st", node::ShadowTLS{3, "p", "h"}),
       "refused: mihomo 无法编出 ShadowTLS 节点 'st'：缺内层 shadowsocks 参数"},
  };
  // When the server is an IP address (tj-ip, tj-ip6, tu2, at), no servername or sni is written; a
  // domain server under forced TLS becomes the SNI. QUIC protocols get alpn ["h3"] when none is
  // given. Hysteria2 with only down set writes up as 100.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.node.name);
    EXPECT_EQ(outcome(row.node), row.expected);
  }
}

// Refused cases: info nodes, meaning a loopback server or port 0; a bad VLESS encryption or flow;
// Shadowsocks with an empty cipher or password; a 2022 cipher whose key does not fit; incomplete
// plugin options; and SSR protocol, SSR obfs or Hysteria2 obfs settings the engine does not
// support. Each reason names the node.
TEST(NodeToMihomoProxy, RefusesNodesMihomoCannotLoad) {
  const std::string bad_encryption = "mlkem768x25519plus.bogus";
  // The refusal text embeds whatever check_vless_encryption reports, so the row stays correct if
  // that message changes.
  const std::string complaint =
      node::check_vless_encryption(bad_encryption, node::VlessForm::Ordinary).error();
  // A single kKey32 piece is refused by the 128-bit method, as CheckSs2022Psk also shows.
  const std::string ss2022_one_key = std::string(kKey32);
  struct Row {
    StandardNode node;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {node_of("info", node::AnyTLS{"p"}, "127.0.0.1"),
       "refused: 信息节点（server=127.0.0.1 port=443），非可连接出站"},
      {node_of("zero", node::VMess{}, "s.example", 0),
       "refused: 信息节点（server=s.example port=0），非可连接出站"},
      {node_of("vl", node::VLESS{"u", std::nullopt, bad_encryption, node::Tcp{}}),
       "refused: VLESS 节点「vl」encryption 非法（" + complaint + "），mihomo 无法加载"},
      {node_of("vl", node::VLESS{"u", "xtls-rprx-direct", std::nullopt, node::Tcp{}}),
       "refused: VLESS 节点「vl」flow='xtls-rprx-direct' mihomo 不支持，无法加载"},
      {node_of("ss", node::Shadowsocks{"", "pw"}),
       "refused: SS 节点「ss」cipher 为空，mihomo 无法加载"},
      {node_of("ss", node::Shadowsocks{"aes-256-gcm", ""}),
       "refused: SS 节点「ss」password 为空，mihomo 无法加载"},
      {node_of("ss", node::Shadowsocks{"2022-blake3-aes-128-gcm", ss2022_one_key}),
       "refused: SS 节点「ss」cipher=2022-blake3-aes-128-gcm 的 password 不是合法定长 base64 "
       "PSK，mihomo 无法加载"},
      {with_extra(node_of("ss", node::Shadowsocks{"aes-256-gcm", "pw"}),
                  R"({"plugin":"obfs","plugin-opts":{"mode":"TLS"}})"),
       "refused: SS 节点「ss」plugin=obfs 的 plugin-opts 不完整，mihomo 无法加载"},
      {with_extra(node_of("ss", node::Shadowsocks{"aes-256-gcm", "pw"}),
                  R"({"plugin":"v2ray-plugin","plugin-opts":"mode=websocket"})"),
       "refused: SS 节点「ss」plugin=v2ray-plugin 但 plugin-opts 为空，mihomo 无法加载"},
      {node_of("ssr", node::ShadowsocksR{"", "pw", "origin", std::nullopt, "plain", std::nullopt}),
       "refused: SSR 节点「ssr」cipher 为空，mihomo 无法加载"},
      {node_of("ssr", node::ShadowsocksR{"rc4", "pw", "auth_chain_c", std::nullopt, "plain",
                                         std::nullopt}),
       "refused: SSR 节点「ssr」protocol=auth_chain_c mihomo 不支持，无法加载"},
      {node_of("ssr",
               node::ShadowsocksR{"rc4", "pw", "origin", std::nullopt, "tls1.0", std::nullopt}),
       "refused: SSR 节点「ssr」obfs=tls1.0 mihomo 不支持，无法加载"},
      {node_of("hy", node::Hysteria2{"p", "other", "x", std::nullopt, std::nullopt}),
       "refused: Hysteria2 节点「hy」obfs='other' mihomo 不支持，无法加载"},
      {node_of("hy", node::Hysteria2{"p", "gecko", "", std::nullopt, std::nullopt}),
       "refused: Hysteria2 节点「hy」obfs=gecko 但缺 obfs-password，mihomo 无法加载"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(outcome(row.node), row.expected);
  }
}

// The cipher "AUTO" is lowered to auto with a warning. tfo given as text and packet-encoding given
// as a number are each dropped with a warning, in that key order. xudp set to null and the unknown
// key are dropped without a warning, while ports, hop-interval, ip and smux are kept.
TEST(NodeToMihomoProxy, RepairsWithWarnings) {
  testing::LogCapture logs;
  const StandardNode node =
      with_extra(node_of("vm", node::VMess{"u", 0, "AUTO", node::Tcp{}}),
                 R"({"ports":"1000-2000,3000","tfo":"yes","smux":{"enabled":true},"xudp":null,)"
                 R"("hop-interval":30,"ip":"192.0.2.9","packet-encoding":5,"unknown":1})");
  EXPECT_EQ(outcome(node),
            R"({"name":"vm","server":"s.example","port":443,"udp":true,"type":"vmess","uuid":"u",)"
            R"("alterId":0,"cipher":"auto","ports":"1000-2000,3000","hop-interval":30,)"
            R"("ip":"192.0.2.9","smux":{"enabled":true}})");
  std::vector<std::string> warnings;
  for (const std::string& line : logs.lines()) {
    // Only WARN lines are compared, so the DEBUG construction line does not matter here.
    if (line.starts_with("WARN")) warnings.push_back(line);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "WARN proxy_config::mihomo: [MihomoGenerator] 节点「vm」VMess "
                          "cipher='AUTO' 非法，归一为 auto",
                          "WARN proxy_config::mihomo: [MihomoGenerator] 节点「vm」透传字段 "
                          "packet-encoding 取值非法，已丢弃该字段",
                          "WARN proxy_config::mihomo: [MihomoGenerator] 节点「vm」透传字段 tfo "
                          "取值非法，已丢弃该字段",
                      }));
}

// A Hysteria2 node with TLS off logs that TLS was forced, then that alpn h3 was added, then one
// construction line. The whole log must be exactly these three lines in this order.
TEST(NodeToMihomoProxy, LogsTlsPolicyAndConstruction) {
  testing::LogCapture logs;
  ASSERT_TRUE(node_to_mihomo_proxy(node_of("hy",
                                           node::Hysteria2{"p", std::nullopt, std::nullopt,
                                                           std::nullopt, std::nullopt},
                                           "h.example"))
                  .has_value());
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "DEBUG proxy_config::tls_policy: [tls_policy] force_tls=true（协议强依赖 TLS，订阅 "
                "tls.enabled=false 已兜底） node=hy",
                "DEBUG proxy_config::tls_policy: [tls_policy] 强制注入 alpn=[\"h3\"]（QUIC "
                "协议订阅缺 ALPN） node=hy",
                "DEBUG proxy_config::mihomo: 构造 mihomo proxy protocol=hysteria2 server=h.example "
                "port=443 has_alpn=false has_sni=false insecure=false has_fp=false",
            }));
}

TEST(NodeToMihomoProxy, TextsStayStringsThroughYaml) {
  // Each text serves as both name and password. After writing and reading back, both must still be
  // strings, including "~" and empty text, and port must still be the number 443.
  for (const std::string text : {"true", "123", "null", "0x1F", "a: b", "#x", "1e3", "~", ""}) {
    SCOPED_TRACE(text);
    const StandardNode node = node_of(text, node::Trojan{text, node::Tcp{}}, "192.0.2.1");
    auto entry = node_to_mihomo_proxy(node);
    ASSERT_TRUE(entry.has_value());
    auto yaml_text = yaml::write(*entry);
    ASSERT_TRUE(yaml_text.has_value());
    auto read_back = yaml::read(*yaml_text);
    ASSERT_TRUE(read_back.has_value()) << *yaml_text;
    EXPECT_EQ(read_back->at("name"), json::Value(text));
    EXPECT_EQ(read_back->at("password"), json::Value(text));
    EXPECT_EQ(read_back->at("port"), json::Value(443));
  }
}

TEST(NodeToMihomoProxy, HttpUpgradeIsAWebSocketEntryWithTheUpgradeFlag) {
  // No host is given, so ws-opts carries no headers, only the path and the flag.
  const StandardNode node =
      node_of("vl-hu", node::VLESS{"u", "", std::nullopt, node::HttpUpgrade{"/up", std::nullopt}});
  auto entry = node_to_mihomo_proxy(node);
  ASSERT_TRUE(entry.has_value());
  auto yaml_text = yaml::write(*entry);
  ASSERT_TRUE(yaml_text.has_value());
  auto read_back = yaml::read(*yaml_text);
  ASSERT_TRUE(read_back.has_value()) << *yaml_text;
  // mihomo reads ws-opts into typed options: the flag must be a YAML boolean.
  EXPECT_EQ(read_back->at("network"), json::Value("ws"));
  EXPECT_EQ(read_back->at("ws-opts"), json::parse(R"({"path":"/up","v2ray-http-upgrade":true})").value());
}

// Only methods starting with the lowercase "2022-blake3-" are checked; other methods, including
// the uppercase spelling, pass. Each ':'-separated piece must be padded base64 that decodes to the
// size the method needs. An empty piece after ':' fails, while stray bits in the last character
// are accepted.
TEST(CheckSs2022Psk, ChecksKeyLengthPerPiece) {
  struct Row {
    std::string method;
    std::string password;
    bool expected;
  };
  const std::string k16(kKey16);
  const std::string k32(kKey32);
  const std::vector<Row> rows = {
      {"2022-blake3-aes-128-gcm", k16 + ":" + k16, true},
      {"2022-blake3-aes-128-gcm", k32, false},
      {"2022-blake3-aes-256-gcm", k32, true},
      {"2022-blake3-chacha20-poly1305", k32 + ":" + k32, true},
      {"2022-blake3-aes-256-gcm", k32 + ":", false},
      {"2022-blake3-aes-128-gcm", "AAAAAAAAAAAAAAAAAAAAAA", false},   // padding missing
      {"2022-blake3-aes-128-gcm", "AAAAAAAAAAAAAAAAAAAAAB==", true},  // trailing bits tolerated
      {"aes-256-gcm", "anything", true},
      {"2022-BLAKE3-aes-128-gcm", "anything", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.password);
    EXPECT_EQ(check_ss2022_psk(row.method, row.password), row.expected);
  }
}

// Known plugins need certain fields. obfs needs a mode, v2ray-plugin needs mode websocket and
// refuses quic, shadow-tls needs a non-empty host, and restls needs host, password and a text
// version-hint. An unknown plugin passes with any non-empty mapping. The result is the reason
// text, or nullopt when the options are acceptable.
TEST(CheckPluginOpts, RequiresKnownPluginsKeys) {
  struct Row {
    std::string plugin;
    std::optional<std::string> options;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"obfs", R"({"mode":"http"})", std::nullopt},
      {"obfs", R"({"host":"x"})", "plugin=obfs 的 plugin-opts 不完整"},
      {"obfs", std::nullopt, "plugin=obfs 但 plugin-opts 为空"},
      {"my-plugin", "{}", "plugin=my-plugin 但 plugin-opts 为空"},
      {"my-plugin", R"({"a":1})", std::nullopt},
      {"v2ray-plugin", R"({"mode":"websocket"})", std::nullopt},
      {"v2ray-plugin", R"({"mode":"quic"})", "plugin=v2ray-plugin 的 plugin-opts 不完整"},
      {"shadow-tls", R"({"host":""})", "plugin=shadow-tls 的 plugin-opts 不完整"},
      {"shadow-tls", R"({"host":"h"})", std::nullopt},
      {"restls", R"({"host":"h","password":"p","version-hint":"tls13"})", std::nullopt},
      {"restls", R"({"host":"h","password":"p","version-hint":1})",
       "plugin=restls 的 plugin-opts 不完整"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plugin + " " + row.options.value_or("-"));
    std::optional<json::Value> options;
    if (row.options) options = json::parse(*row.options).value();
    // Missing options are passed as nullptr, which gives the empty-options reason.
    EXPECT_EQ(check_plugin_opts(row.plugin, options ? &*options : nullptr), row.expected);
  }
}

// Builds 28 ports joined by '/', which must pass, and 29 joined by ',', which must fail.
TEST(CheckPortList, AcceptsMihomoPortLists) {
  std::string segments_28;
  std::string segments_29;
  for (int i = 0; i < 29; ++i) {
    if (i < 28) segments_28 += (i ? "/" : "") + std::to_string(1000 + i);
    segments_29 += (i ? "," : "") + std::to_string(1000 + i);
  }
  struct Row {
    std::string text;
    bool expected;
  };
  // Empty or blank text and "*" pass. Spaces, brackets and '+' signs around numbers are tolerated.
  // A range need not be in order or within port range, so "70000-1" passes, and empty segments are
  // accepted. A second '-', a lone sign, letters, or a number too large for 64 bits all fail.
  const std::vector<Row> rows = {
      {"", true},
      {"  ", true},
      {"*", true},
      {"443", true},
      {"1000-2000,3000", true},
      {" [1000] - +2000 / 3000 ", true},
      {"70000-1", true},
      {"1,,2", true},
      {"1-2-3", false},
      {"-", false},
      {"+", false},
      {"12a", false},
      {"18446744073709551616", false},
      {segments_28, true},
      {segments_29, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(check_port_list(row.text), row.expected);
  }
}

}  // namespace
}  // namespace quelt::config
