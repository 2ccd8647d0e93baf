#include "subscription/query_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_expect.h"
#include "support/log_capture.h"

namespace quelt::subscription {
namespace {

using node::AnyTLS;
using node::Grpc;
using node::HeaderMap;
using node::Http2;
using node::HttpUpgrade;
using node::Hysteria2;
using node::Quic;
using node::RealityConfig;
using node::Tcp;
using node::Trojan;
using node::VLESS;
using node::WebSocket;
using std::nullopt;
using testing::make_node;
using testing::tls;
using testing::without_id;

using Strings = std::vector<std::string>;

struct Scheme {
  std::string_view prefix;
  std::string_view protocol;
};

Scheme scheme_of(std::string_view link) {
  for (const Scheme& scheme : {Scheme{"vless://", "vless"}, Scheme{"trojan://", "trojan"},
                               Scheme{"hysteria2://", "hysteria2"}, Scheme{"hy2://", "hysteria2"},
                               Scheme{"anytls://", "anytls"}}) {
    if (link.starts_with(scheme.prefix)) return scheme;
  }
  return {"", ""};
}

// Parses with the matching scheme and clears the id, so rows can expect nodes without one.
std::optional<node::StandardNode> parse(std::string_view link) {
  const Scheme scheme = scheme_of(link);
  return without_id(parse_query_link(link, scheme.prefix, scheme.protocol));
}

struct LinkRow {
  std::string link;
  node::StandardNode node;
};

void expect_rows(const std::vector<LinkRow>& rows) {
  for (const LinkRow& row : rows) {
    SCOPED_TRACE(row.link);
    EXPECT_EQ(parse(row.link), row.node);
  }
}

constexpr std::string_view kUuid = "3f1e7c52-5b0e-4c1a-9d35-2a8c1f0e4b6d";

// A VLESS protocol for kUuid with no encryption, the given transport and an optional flow.
VLESS vless(node::Transport transport, std::optional<std::string> flow = nullopt) {
  return VLESS{std::string(kUuid), std::move(flow), nullopt, std::move(transport)};
}

// Reality keeps its public key, its short id and the fingerprint, with TLS on, and headerType is
// ignored. The path and serviceName are percent-decoded and alpn is split at its comma. With
// security=tls and no sni, the server name is the host. Without security TLS stays off, and an
// unsupported type such as xhttp falls back to TCP.
TEST(ParseQueryLink, ReadsVlessWithRealityAndEveryTransport) {
  const std::string user = "vless://" + std::string(kUuid) + "@";
  expect_rows({
      {user + "203.0.113.10:443?encryption=none&flow=xtls-rprx-vision&security=reality&"
              "sni=www.microsoft.com&fp=chrome&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&"
              "sid=6ba85179e30d4fc2&type=tcp&headerType=none#%F0%9F%87%AF%F0%9F%87%B5%20Reality",
       make_node("🇯🇵 Reality", "203.0.113.10", 443, vless(Tcp{}, "xtls-rprx-vision"),
                 tls()
                     .on()
                     .sni("www.microsoft.com")
                     .reality("SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc", "6ba85179e30d4fc2")
                     .fp("chrome"))},
      {user + "v.example.com:443?encryption=none&security=tls&type=ws&host=cdn.example.com&"
              "path=%2Fws%3Fed%3D2048&alpn=h2%2Chttp%2F1.1#ws",
       make_node("ws", "v.example.com", 443,
                 vless(WebSocket{"/ws?ed=2048", HeaderMap{{"Host", "cdn.example.com"}}}),
                 tls().on().sni("v.example.com").alpn({"h2", "http/1.1"}))},
      {user + "v.example.com:443?security=tls&type=grpc&serviceName=grpc%2Fsvc&mode=gun#grpc",
       make_node("grpc", "v.example.com", 443, vless(Grpc{"grpc/svc"}),
                 tls().on().sni("v.example.com"))},
      {user + "v.example.com:443?security=reality&type=h2&host=h.example&path=%2Fh2&"
              "pbk=pk&sni=s.example#h2",
       make_node("h2", "v.example.com", 443, vless(Http2{"h.example", "/h2"}),
                 tls().on().sni("s.example").reality("pk", nullopt))},
      {user + "v.example.com:443?type=httpupgrade&host=h.example&path=%2Fup#hu",
       make_node("hu", "v.example.com", 443, vless(HttpUpgrade{"/up", "h.example"}))},
      {user + "v.example.com:443?type=quic&security=tls&sni=q.example#quic",
       make_node("quic", "v.example.com", 443, vless(Quic{nullopt}), tls().on().sni("q.example"))},
      {user + "v.example.com:8080?type=xhttp&path=%2Fx#other",
       make_node("other", "v.example.com", 8080, vless(Tcp{}))},
  });
}

// TLS is on for every row here. The server name defaults to the host unless the host is an IP
// literal, and allowInsecure=1 or insecure=1 sets insecure. hysteria2 reads upmbps or up and
// downmbps or down, and an unreadable value such as down=x is left unset. A link with no port gets
// 443 and a name from the upper-case protocol.
TEST(ParseQueryLink, ReadsTrojanHysteria2AndAnyTls) {
  expect_rows({
      {"trojan://p%40ss@t.example.com:443?security=tls&sni=t.example.com&type=tcp&"
       "headerType=none#Trojan%20HK",
       make_node("Trojan HK", "t.example.com", 443, Trojan{"p@ss", Tcp{}},
                 tls().on().sni("t.example.com"))},
      {"trojan://pw@t.example.com:443?type=ws&path=%2Ftj&host=cdn.example.com&"
       "allowInsecure=1#ws",
       make_node("ws", "t.example.com", 443,
                 Trojan{"pw", WebSocket{"/tj", HeaderMap{{"Host", "cdn.example.com"}}}},
                 tls().on().sni("t.example.com").insecure())},
      // A "+" in the user info is a plus, raw or encoded.
      {"trojan://a+b%2Bc@t.example.com:443#plus",
       make_node("plus", "t.example.com", 443, Trojan{"a+b+c", Tcp{}},
                 tls().on().sni("t.example.com"))},
      // Trojan uses TLS whatever "security" says.
      {"trojan://pw@198.51.100.4:8443?security=none#ip",
       make_node("ip", "198.51.100.4", 8443, Trojan{"pw", Tcp{}}, tls().on())},
      {"hysteria2://auth-pass@hy.example.com:443/?sni=hy.example.com&obfs=salamander&"
       "obfs-password=ob%2Bfs&insecure=0&upmbps=100&downmbps=500#Hy2",
       make_node("Hy2", "hy.example.com", 443,
                 Hysteria2{"auth-pass", "salamander", "ob+fs", 100, 500},
                 tls().on().sni("hy.example.com"))},
      {"hy2://auth-pass@hy.example.com:443/?sni=hy.example.com&obfs=salamander&"
       "obfs-password=ob%2Bfs&insecure=0&upmbps=100&downmbps=500#Hy2",
       make_node("Hy2", "hy.example.com", 443,
                 Hysteria2{"auth-pass", "salamander", "ob+fs", 100, 500},
                 tls().on().sni("hy.example.com"))},
      {"hy2://pw@[2001:db8::5]:20000?up=50&down=x&alpn=h3&fp=safari",
       make_node("HYSTERIA2", "2001:db8::5", 20000, Hysteria2{"pw", nullopt, nullopt, 50, nullopt},
                 tls().on().alpn({"h3"}).fp("safari"))},
      {"anytls://secret@a.example.com:8443?sni=real.example.com&insecure=1#AnyTLS",
       make_node("AnyTLS", "a.example.com", 8443, AnyTLS{"secret"},
                 tls().on().sni("real.example.com").insecure())},
      {"anytls://secret@a.example.com", make_node("ANYTLS", "a.example.com", 443, AnyTLS{"secret"},
                                                  tls().on().sni("a.example.com"))},
  });
}

// A non-blank fragment names the node as written, spaces included. A blank one falls back to
// remarks and then to the upper-case protocol. An empty remarks value gives an empty name, and
// only the last # starts the fragment.
TEST(ParseQueryLink, NamesFromFragmentRemarksOrProtocol) {
  const auto name_of = [](std::string_view link) {
    const auto node = parse(link);
    return node ? node->name : std::string("<none>");
  };
  EXPECT_EQ(name_of("vless://u@h:1?remarks=R%20x#%20%20"), "R x");
  EXPECT_EQ(name_of("vless://u@h:1#%20%20"), "VLESS");
  EXPECT_EQ(name_of("vless://u@h:1# a "), " a ");
  EXPECT_EQ(name_of("hy2://u@h:1"), "HYSTERIA2");
  EXPECT_EQ(name_of("trojan://u@h:1?remarks="), "");
  EXPECT_EQ(name_of("trojan://u@h:1?x=#a#b"), "b");
}

// The last @ splits the user from the host, and the slashes before @ and ? are dropped first. So
// the password p@ss keeps its inner @ and the server is h.example.
TEST(ParseQueryLink, SplitsUserAndHostAtTheLastAt) {
  const auto node = parse("trojan://p@ss/@h.example:443/?sni=s#n");
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(std::get<Trojan>(node->protocol).password, "p@ss");
  EXPECT_EQ(node->server, "h.example");
  EXPECT_EQ(node->tls.server_name, "s");
}

// For vless only exact lower-case security=tls turns TLS on, and an sni is kept even with TLS off.
// peer is read as the sni, and hosts that are IP literals get no name. An empty sni leaves vless
// with no server name, but trojan falls back to its host.
TEST(ParseQueryLink, ChoosesTheServerName) {
  struct SniRow {
    std::string link;
    std::optional<std::string> server_name;
    bool enabled;
  };
  const std::vector<SniRow> rows = {
      {"vless://u@v.example:443?security=tls", "v.example", true},
      {"vless://u@v.example:443?security=tls&sni=", nullopt, true},
      {"vless://u@v.example:443?security=tls&peer=p.example", "p.example", true},
      {"vless://u@203.0.113.1:443?security=tls", nullopt, true},
      {"vless://u@v.example:443", nullopt, false},
      {"vless://u@v.example:443?sni=s.example", "s.example", false},
      {"vless://u@v.example:443?security=TLS", nullopt, false},
      {"trojan://u@t.example:443?sni=", "t.example", true},
      {"trojan://u@[2001:db8::1]:443", nullopt, true},
  };
  for (const SniRow& row : rows) {
    SCOPED_TRACE(row.link);
    const auto node = parse(row.link);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->tls.server_name, row.server_name);
    EXPECT_EQ(node->tls.enabled, row.enabled);
  }
}

// security=reality without pbk still gives a Reality config with an empty key. REALITY in capitals
// is not recognised and leaves TLS off.
TEST(ParseQueryLink, ReadsRealityOnlyForExactSecurity) {
  const auto no_key = parse("vless://u@h:443?security=reality");
  ASSERT_TRUE(no_key.has_value());
  EXPECT_EQ(no_key->tls.reality, (RealityConfig{"", nullopt}));
  const auto upper = parse("vless://u@h:443?security=REALITY&pbk=k");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->tls.reality, nullopt);
  EXPECT_FALSE(upper->tls.enabled);
}

// Several spellings are accepted, and when more than one is present only one decides, as
// allowInsecure=0 over insecure=1 shows. Values follow the link boolean rules, so on reads false.
TEST(ParseQueryLink, FirstPresentInsecureKeyDecides) {
  struct InsecureRow {
    std::string query;
    bool insecure;
  };
  const std::vector<InsecureRow> rows = {
      {"", false},
      {"allowInsecure=Yes", true},
      {"allow_insecure=TRUE", true},
      {"insecure=%201%20", false},  // values are read as written: "%201%20" is not "1"
      {"insecure= 1 ", true},
      {"skip-cert-verify=true", true},
      {"allowInsecure=0&insecure=1", false},
      {"insecure=on", false},
  };
  for (const InsecureRow& row : rows) {
    SCOPED_TRACE(row.query);
    const auto node = parse("trojan://pw@t.example:443?" + row.query);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->tls.insecure, row.insecure);
  }
}

// The uuid is the user part up to a colon, taken after decoding, so id%3Aextra splits too. Any
// encryption other than none, in any case, is kept, with both raw and encoded plus read as +. none
// or a blank value leaves it unset. A uuid with a suffix but no usable encryption logs one
// warning.
TEST(ParseQueryLink, ReadsVlessEncryption) {
  struct EncryptionRow {
    std::string link;
    std::string uuid;
    std::optional<std::string> encryption;
    std::vector<std::string> lines;
  };
  const std::string warn =
      "WARN proxy_subscription::parser: [Parser] VLESS 节点 'n' 只有 uuid 前缀、没有 "
      "?encryption= 参数，按明文 VLESS 导入";
  const std::vector<EncryptionRow> rows = {
      {"vless://id@h:1?encryption=mlkem768x25519plus.native.0rtt.a+b%2Bc#n",
       "id",
       "mlkem768x25519plus.native.0rtt.a+b+c",
       {}},
      {"vless://id:extra@h:1?encryption=mlkem768x25519plus.xorpub.1rtt.k#n",
       "id",
       "mlkem768x25519plus.xorpub.1rtt.k",
       {}},
      {"vless://id@h:1?encryption=NONE#n", "id", nullopt, {}},
      {"vless://id:extra@h:1?encryption=none#n", "id", nullopt, {warn}},
      {"vless://id%3Aextra@h:1?encryption=%20%20#n", "id", nullopt, {warn}},
      {"vless://id:extra@h:1#n", "id", nullopt, {warn}},
  };
  for (const EncryptionRow& row : rows) {
    SCOPED_TRACE(row.link);
    quelt::testing::LogCapture capture;
    const auto node = parse(row.link);
    ASSERT_TRUE(node.has_value());
    const auto& protocol = std::get<VLESS>(node->protocol);
    EXPECT_EQ(protocol.uuid, row.uuid);
    EXPECT_EQ(protocol.encryption, row.encryption);
    EXPECT_EQ(capture.lines(), row.lines);
  }
}

// Only the first key present is read, so the unreadable upmbps hides up=100 and leaves upload
// unset. down=+20 shows that a leading sign is accepted.
TEST(ParseQueryLink, ReadsBandwidthFromTheFirstPresentKeyOnly) {
  const auto node = parse("hy2://pw@h:443?upmbps=fast&up=100&down=+20");
  ASSERT_TRUE(node.has_value());
  const auto& protocol = std::get<Hysteria2>(node->protocol);
  EXPECT_EQ(protocol.up_mbps, nullopt);
  EXPECT_EQ(protocol.down_mbps, 20u);
}

// With type=grpc and no serviceName, the decoded path becomes the service. GRPC in capitals falls
// back to TCP and ignores serviceName.
TEST(ParseQueryLink, UsesThePathAsGrpcServiceOnlyForExactGrpc) {
  const auto grpc = parse("vless://u@h:443?type=grpc&path=%2Fsvc");
  ASSERT_TRUE(grpc.has_value());
  EXPECT_EQ(std::get<VLESS>(grpc->protocol).transport, node::Transport(Grpc{"/svc"}));
  const auto upper = parse("vless://u@h:443?type=GRPC&serviceName=svc");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(std::get<VLESS>(upper->protocol).transport, node::Transport(Tcp{}));
}

// These links fail silently: no user before the host (an @ in the fragment does not count), a
// prefix that does not match, or an unsupported protocol. Only a bad port logs the port warning.
TEST(ParseQueryLink, RefusesLinksWithoutUserOrWithBadPorts) {
  struct Failure {
    std::string link;
    std::string prefix;
    std::string protocol;
    std::vector<std::string> lines;
  };
  const std::vector<Failure> rows = {
      {"vless://h.example:443?security=tls#n@x", "vless://", "vless", {}},
      {"vless://u@h:443", "trojan://", "trojan", {}},
      {"socks://u@h:443", "socks://", "socks", {}},
      {"vless://u@h.example:443/path?x=1",
       "vless://",
       "vless",
       {"WARN proxy_subscription::parser: [订阅解析] 端口非法，节点被丢弃 port_seg=443/path "
        "host_len=9"}},
      {"vless://u@[::1]:",
       "vless://",
       "vless",
       {"WARN proxy_subscription::parser: [订阅解析] 端口非法，节点被丢弃 port_seg= host_len=3"}},
  };
  for (const Failure& row : rows) {
    SCOPED_TRACE(row.link);
    quelt::testing::LogCapture capture;
    EXPECT_EQ(parse_query_link(row.link, row.prefix, row.protocol), std::nullopt);
    EXPECT_EQ(capture.lines(), row.lines);
  }
}

}  // namespace
}  // namespace quelt::subscription
