#include "subscription/vmess_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_expect.h"
#include "support/log_capture.h"

namespace quelt::subscription {
namespace {

using node::Grpc;
using node::HeaderMap;
using node::Http2;
using node::Tcp;
using node::VMess;
using node::WebSocket;
using std::nullopt;
using testing::b64;
using testing::make_node;
using testing::tls;
using testing::without_id;

std::string vmess(std::string_view json) { return "vmess://" + b64(json); }

struct VmessRow {
  std::string json;
  node::StandardNode node;
};

TEST(ParseVmessLink, ReadsRealWorldLinks) {
  const std::vector<VmessRow> rows = {
      // v2rayN export over WebSocket with TLS; an empty "sni" falls back to the host.
      {R"({"v":"2","ps":"🇭🇰 香港 01","add":"hk01.example.com","port":"443",
           "id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","scy":"auto","net":"ws",
           "type":"none","host":"cdn.example.com","path":"/vmess?ed=2048","tls":"tls","sni":"",
           "alpn":"h2,http/1.1","fp":"chrome"})",
       make_node("🇭🇰 香港 01", "hk01.example.com", 443,
                 VMess{"b831381d-6324-4d53-ad4f-8cda48b30811", 0, "auto",
                       WebSocket{"/vmess?ed=2048", HeaderMap{{"Host", "cdn.example.com"}}}},
                 tls().on().sni("cdn.example.com").alpn({"h2", "http/1.1"}).fp("chrome"))},
      // Numbers instead of texts, plain TCP, no TLS.
      {R"({"ps":"JP-02","add":"203.0.113.7","port":10086,"id":"u-2","aid":64,
           "scy":"aes-128-gcm","net":"tcp","type":"none","tls":""})",
       make_node("JP-02", "203.0.113.7", 10086, VMess{"u-2", 64, "aes-128-gcm", Tcp{}})},
      // gRPC: the service name beats the path.
      {R"({"ps":"grpc","add":"g.example","port":"8443","id":"u-3","net":"grpc",
           "serviceName":"svc","path":"/p","tls":"tls","sni":"sni.example"})",
       make_node("grpc", "g.example", 8443, VMess{"u-3", 0, "auto", Grpc{"svc"}},
                 tls().on().sni("sni.example"))},
      {R"({"add":"g.example","id":"u-4","net":"grpc","servicename":"","path":"/p"})",
       make_node("VMess", "g.example", 443, VMess{"u-4", 0, "auto", Grpc{"/p"}})},
      {R"({"add":"g.example","id":"u-5","net":"grpc"})",
       make_node("VMess", "g.example", 443, VMess{"u-5", 0, "auto", Grpc{""}})},
      // HTTP/2 keeps host and path as given; the host names the TLS server.
      {R"({"ps":"h2","add":"h.example","port":443,"id":"u-6","net":"h2",
           "host":"front.example","path":"/h2","tls":"tls"})",
       make_node("h2", "h.example", 443, VMess{"u-6", 0, "auto", Http2{"front.example", "/h2"}},
                 tls().on().sni("front.example"))},
      // WebSocket with a host only: path "/" and the host as server name.
      {R"({"add":"w.example","id":"u-7","net":"ws","host":"front.example"})",
       make_node("VMess", "w.example", 443,
                 VMess{"u-7", 0, "auto", WebSocket{"/", HeaderMap{{"Host", "front.example"}}}},
                 tls().sni("front.example"))},
      // "remarks" names the node only without "ps"; a non-text "ps" gives "VMess".
      {R"({"remarks":"R","add":"r.example","id":"u"})",
       make_node("R", "r.example", 443, VMess{"u", 0, "auto", Tcp{}})},
      {R"({"ps":7,"remarks":"R","add":"r.example","id":"u"})",
       make_node("VMess", "r.example", 443, VMess{"u", 0, "auto", Tcp{}})},
      {R"({"ps":"","add":"r.example","id":"u","scy":""})",
       make_node("", "r.example", 443, VMess{"u", 0, "", Tcp{}})},
      // Not an object: every key absent.
      {"[]", make_node("VMess", "", 443, VMess{"", 0, "auto", Tcp{}})},
  };
  for (const VmessRow& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(without_id(parse_vmess_link(vmess(row.json))), row.node);
  }
}

TEST(ParseVmessLink, ReadsPortAndAlterIdLeniently) {
  struct NumberRow {
    std::string members;
    std::uint16_t port;
    std::uint32_t alter_id;
  };
  const std::vector<NumberRow> rows = {
      {R"("port":"8443","aid":"64")", 8443, 64},      {R"("port":8443.5,"aid":-1)", 443, 0},
      {R"("port":"abc","aid":4294967297)", 443, 1},   {R"("port":0,"aid":"+7")", 0, 7},
      {R"("port":70000,"aid":"4294967296")", 443, 0}, {R"("port":null,"aid":1.0)", 443, 0},
  };
  for (const NumberRow& row : rows) {
    SCOPED_TRACE(row.members);
    const auto node = parse_vmess_link(vmess("{" + row.members + "}"));
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->port, row.port);
    EXPECT_EQ(std::get<VMess>(node->protocol).alter_id, row.alter_id);
  }
}

TEST(ParseVmessLink, SkipsCertificateChecksOnlyWhenTheLinkAsks) {
  struct InsecureRow {
    std::string members;
    bool insecure;
  };
  const std::vector<InsecureRow> rows = {
      // A TLS link that says nothing is verified.
      {R"("tls":"tls")", false},
      {R"("tls":"tls","allowInsecure":true)", true},
      {R"("tls":"tls","allowInsecure":"1")", true},
      {R"("tls":"tls","allow_insecure":1)", true},
      {R"("tls":"tls","insecure":"true")", true},
      {R"("tls":"tls","skip-cert-verify":false)", false},
      {R"("tls":"tls","skip-cert-verify":true)", true},
      {R"("verify_cert":false)", true},
      {R"("verify_cert":true,"allowInsecure":1)", false},
      {R"("allowInsecure":1,"skip-cert-verify":false)", false},
      {R"("allowInsecure":null,"insecure":"true")", true},
      {R"("allowInsecure":0,"insecure":"true")", false},
      {R"("allowInsecure":"yes")", false},
  };
  for (const InsecureRow& row : rows) {
    SCOPED_TRACE(row.members);
    const auto node = parse_vmess_link(vmess("{" + row.members + "}"));
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->tls.insecure, row.insecure);
  }
}

TEST(ParseVmessLink, ReadsAlpnAndTlsFlagExactly) {
  const auto empty_alpn = parse_vmess_link(vmess(R"({"alpn":", ,","tls":"TLS"})"));
  ASSERT_TRUE(empty_alpn.has_value());
  EXPECT_EQ(empty_alpn->tls.alpn, std::vector<std::string>{});
  EXPECT_FALSE(empty_alpn->tls.enabled);
  const auto no_alpn = parse_vmess_link(vmess(R"({"alpn":""})"));
  ASSERT_TRUE(no_alpn.has_value());
  EXPECT_EQ(no_alpn->tls.alpn, nullopt);
}

TEST(ParseVmessLink, AcceptsWrappedAndUrlSafeBodies) {
  const std::string json = R"({"ps":"n?>","add":"a.example","id":"u"})";
  std::string wrapped = b64(json);
  wrapped.insert(12, "\n");
  for (const std::string& body : {wrapped, testing::b64url(json)}) {
    SCOPED_TRACE(body);
    const auto node = parse_vmess_link("vmess://" + body);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->name, "n?>");
  }
}

TEST(ParseVmessLink, RefusesBodiesThatAreNotBase64Json) {
  struct Failure {
    std::string link;
    std::string line;
  };
  const std::vector<Failure> rows = {
      {"vmess://not base64!",
       "WARN proxy_subscription::parser: [parser] vmess Base64 解码失败 raw_len=11"},
      {"vmess://" + b64("\xff"),
       "WARN proxy_subscription::parser: [parser] vmess Base64 解码失败 raw_len=4"},
      {"vmess://" + b64("{\"ps\":1,}"),
       "WARN proxy_subscription::parser: [parser] vmess JSON 解析失败 plain_len=9 "
       "err=trailing comma at line 1 column 9"},
      {"vmess://" + b64("{} x"),
       "WARN proxy_subscription::parser: [parser] vmess JSON 解析失败 plain_len=4 "
       "err=trailing characters at line 1 column 4"},
  };
  for (const Failure& row : rows) {
    SCOPED_TRACE(row.link);
    quelt::testing::LogCapture capture;
    EXPECT_EQ(parse_vmess_link(row.link), std::nullopt);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{row.line});
  }
}

}  // namespace
}  // namespace quelt::subscription
