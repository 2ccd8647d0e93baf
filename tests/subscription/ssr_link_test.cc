#include "subscription/ssr_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_expect.h"
#include "support/log_capture.h"

namespace quelt::subscription {
namespace {

using node::ShadowsocksR;
using std::nullopt;
using testing::b64;
using testing::b64url;
using testing::make_node;
using testing::without_id;

std::string ssr(std::string_view plain) { return "ssr://" + b64url(plain); }

TEST(ParseSsrLink, ReadsRealWorldLinks) {
  struct Row {
    std::string link;
    node::StandardNode node;
  };
  node::StandardNode full =
      make_node("🇸🇬 新加坡 03", "sg03.example.com", 8388,
                ShadowsocksR{"chacha20-ietf", "p@ss:word", "auth_aes128_md5", "10086:abc",
                             "tls1.2_ticket_auth", "cdn.example.com"});
  full.group = "Provider";
  const std::vector<Row> rows = {
      {ssr("sg03.example.com:8388:auth_aes128_md5:chacha20-ietf:tls1.2_ticket_auth:" +
           b64url("p@ss:word") + "/?obfsparam=" + b64url("cdn.example.com") +
           "&protoparam=" + b64url("10086:abc") + "&remarks=" + b64url("🇸🇬 新加坡 03") +
           "&group=" + b64url("Provider")),
       full},
      // An IPv6 host keeps its colons; no query: name "SSR", no group.
      {ssr("::1:8388:origin:aes-256-cfb:plain:" + b64("pw")),
       make_node("SSR", "::1", 8388,
                 ShadowsocksR{"aes-256-cfb", "pw", "origin", nullopt, "plain", nullopt})},
      // A password piece that is not Base64 is kept as written; empty
      // pieces stay empty; remarks of empty text give "SSR".
      {ssr("h.example:+443:::plain:pa$$/?remarks=&group=" + b64("")),
       make_node("SSR", "h.example", 443, ShadowsocksR{"", "pa$$", "", nullopt, "plain", nullopt})},
      // A query that starts with "?" alone stays in the main part (and in the password).
      {ssr("h.example:443:origin:rc4-md5:plain:" + b64("pw") + "?remarks=x"),
       make_node(
           "SSR", "h.example", 443,
           ShadowsocksR{"rc4-md5", b64("pw") + "?remarks=x", "origin", nullopt, "plain", nullopt})},
      // The body is trimmed before decoding.
      {"ssr://" + b64("h.example:443:origin:rc4-md5:plain:" + b64("pw")) + " \t",
       make_node("SSR", "h.example", 443,
                 ShadowsocksR{"rc4-md5", "pw", "origin", nullopt, "plain", nullopt})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.link);
    EXPECT_EQ(without_id(parse_ssr_link(row.link)), row.node);
  }
}

TEST(ParseSsrLink, RefusesShortOrEndpointlessLinks) {
  struct Failure {
    std::string link;
    std::vector<std::string> lines;
  };
  const std::vector<Failure> rows = {
      {"ssr://%%%", {}},
      {ssr("h.example:443:origin:plain:" + b64("pw")),
       {"WARN proxy_subscription::parser: [parser] SSR URI "
        "字段不足（期望 host:port:protocol:method:obfs:pass），实际 5 段"}},
      {ssr(":443:origin:rc4-md5:plain:" + b64("pw")),
       {"WARN proxy_subscription::parser: [parser] SSR 节点缺 host/port，跳过 host= port=443"}},
      {ssr("h.example:0:origin:rc4-md5:plain:" + b64("pw")),
       {"WARN proxy_subscription::parser: [parser] SSR 节点缺 host/port，跳过 host=h.example "
        "port=0"}},
      {ssr("h.example:99999:origin:rc4-md5:plain:" + b64("pw")),
       {"WARN proxy_subscription::parser: [parser] SSR 节点缺 host/port，跳过 host=h.example "
        "port=0"}},
  };
  for (const Failure& row : rows) {
    SCOPED_TRACE(row.link);
    quelt::testing::LogCapture capture;
    EXPECT_EQ(parse_ssr_link(row.link), std::nullopt);
    EXPECT_EQ(capture.lines(), row.lines);
  }
}

}  // namespace
}  // namespace quelt::subscription
