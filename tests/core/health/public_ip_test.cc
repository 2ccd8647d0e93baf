/*
 * Tests the public IP lookup: four parsers that each read one service's answer format, and
 * detect_public_ip, which walks a list of providers in order until one gives a usable answer. The
 * fixture runs five local HTTP servers, wired to the parsers in a fixed row order, and each test
 * scripts their answers. The walk tests cover HTTP errors, unreadable or oversized bodies, every
 * provider failing, and the proxy-first route with its direct fallback. The results report the
 * parsed address and country along with the provider name and whether the proxy route was used.
 */
#include "core/health/public_ip.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_double/engine_double_harness.h"
#include "support/dead_port.h"
#include "support/http_proxy.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::Answer;

// The geoip parser needs a non-empty string query. The ip parser turns a non-string country_iso
// into an empty field. The trace parser reads key=value lines with LF or CRLF endings, keeps the
// last trimmed ip and takes the country from loc. The plain parser accepts only trimmed text that
// is itself an IP address.
TEST(PublicIpParsers, ReadTheirServicesAnswers) {
  struct Row {
    PublicIpParser parser;
    std::string body;
    std::optional<PublicIpInfo> expected;
  };
  // The body contains an address inside HTML, which the plain parser must not pick out.
  const std::string html_page =
      "<html><head><title>502 Bad Gateway</title></head><body>1.2.3.4 is down</body></html>";
  const Row rows[] = {
      {&parse_geoip_json, R"({"query":"1.2.3.4","countryCode":"CN"})",
       PublicIpInfo{"1.2.3.4", "CN", ""}},
      {&parse_geoip_json, R"({"query":"1.2.3.4","countryCode":"CN","country":"中国"})",
       PublicIpInfo{"1.2.3.4", "CN", "中国"}},
      {&parse_geoip_json, R"({"countryCode":"CN"})", std::nullopt},
      {&parse_geoip_json, R"({"query":""})", std::nullopt},
      {&parse_geoip_json, R"({"query":5})", std::nullopt},
      {&parse_geoip_json, "[1]", std::nullopt},
      {&parse_ip_json, R"({"ip":"2001:db8::1","country_iso":"DE","country":"Germany"})",
       PublicIpInfo{"2001:db8::1", "DE", "Germany"}},
      {&parse_ip_json, R"({"ip":"1.2.3.4","country_iso":7})", PublicIpInfo{"1.2.3.4", "", ""}},
      {&parse_ip_json, "not json", std::nullopt},
      {&parse_trace_lines, "fl=1\r\nip=1.2.3.4\r\nloc=US\r\n", PublicIpInfo{"1.2.3.4", "US", ""}},
      {&parse_trace_lines, "ip=1.1.1.1\nip= 5.6.7.8 \n", PublicIpInfo{"5.6.7.8", "", ""}},
      {&parse_trace_lines, "loc=US\nip=\n", std::nullopt},
      {&parse_plain_ip, "2001:db8::1\n", PublicIpInfo{"2001:db8::1", "", ""}},
      {&parse_plain_ip, " 1.2.3.4 ", PublicIpInfo{"1.2.3.4", "", ""}},
      {&parse_plain_ip, html_page, std::nullopt},
      {&parse_plain_ip, "localhost", std::nullopt},
      {&parse_plain_ip, "  \n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(row.parser(row.body), row.expected);
  }
}

// Five local services in the table's shape; each test scripts their
// answers.
class PublicIpWalk : public ::testing::Test {
 protected:
  // Five servers go to rows p1 to p5, and each row's provider asks its own server for /ip with
  // that row's parser.
  PublicIpWalk() {
    const PublicIpParser parsers[] = {&parse_geoip_json, &parse_ip_json, &parse_trace_lines,
                                      &parse_plain_ip, &parse_plain_ip};
    for (int i = 0; i < 5; ++i) {
      servers_.push_back(std::make_unique<testing::HttpServer>());
      providers_.push_back({"p" + std::to_string(i + 1), servers_.back()->url("/ip"), parsers[i]});
    }
  }
  // Rows are numbered from 1, matching the provider names.
  testing::HttpServer& server(int row) { return *servers_[row - 1]; }
  // By default no proxy port is given and only direct requests are made, with a 3 second timeout
  // and the quelt/1.0 user agent.
  std::optional<PublicIpDetection> detect(std::uint16_t port = 0,
                                          PublicIpRoute route = PublicIpRoute::DirectOnly) {
    return detect_public_ip(providers_, "quelt/1.0", std::chrono::seconds(3), port, route);
  }

  // Each server is held through unique_ptr so it stays at the same address as the vector grows.
  std::vector<std::unique_ptr<testing::HttpServer>> servers_;
  std::vector<PublicIpProvider> providers_;
};

// A 503 from p1 is logged and the walk moves to p2, whose answer ends it. The request carries the
// configured user agent, and p3 is never asked.
TEST_F(PublicIpWalk, A503MovesToTheNextService) {
  server(1).answer("GET", "/ip", Answer::text(503, "busy"));
  server(2).answer("GET", "/ip", Answer::text(200, R"({"ip":"5.6.7.8","country_iso":"DE"})"));
  testing::LogCapture logs;
  auto found = detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->info.ip, "5.6.7.8");
  EXPECT_EQ(found->provider, "p2");
  EXPECT_FALSE(found->via_proxy);
  EXPECT_TRUE(
      logs.contains("INFO proxy_ffi::quelt_core::public_ip: [public_ip] provider HTTP "
                    "失败,链上 fallback 下一个 provider=p1 status=503"));
  EXPECT_TRUE(logs.contains("[IP] p1 直连失败: HTTP 503 Service Unavailable"));
  EXPECT_EQ(server(2).requests().at(0).header("User-Agent"), "quelt/1.0");
  EXPECT_TRUE(server(3).requests().empty());
}

// p1's answer has no query, and p2's 70 KiB body is refused, so each fails only its own row. The
// walk still ends at p3's trace answer.
TEST_F(PublicIpWalk, UnreadableOrOversizedAnswersFailOnlyTheirRow) {
  server(1).answer("GET", "/ip", Answer::text(200, R"({"countryCode":"CN"})"));
  server(2).answer("GET", "/ip", Answer::text(200, std::string(70 * 1024, 'x')));
  server(3).answer("GET", "/ip", Answer::text(200, "ip=1.2.3.4\nloc=US\n"));
  auto found = detect();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->info, (PublicIpInfo{"1.2.3.4", "US", ""}));
  EXPECT_EQ(found->provider, "p3");
}

// p1 points at a closed port, and the other servers have no scripted answer, so every row fails
// and nothing is returned. Each of p2 to p5 is asked exactly once.
TEST_F(PublicIpWalk, NothingWhenEveryServiceFails) {
  const testing::DeadPort refusing;
  providers_[0].url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/ip";
  EXPECT_FALSE(detect());
  for (int row = 2; row <= 5; ++row) EXPECT_EQ(server(row).requests().size(), 1u);
}

// A port alone does not send traffic through the proxy; only ProxyFirst does. It then sends one
// absolute-form request for p1's URL through the proxy and marks the result as proxied.
TEST_F(PublicIpWalk, TriesTheProxyRouteFirstOnlyWhenAskedWithAPort) {
  server(1).answer("GET", "/ip", Answer::text(200, R"({"query":"1.2.3.4"})"));
  testing::HttpProxy proxy;
  auto direct = detect(proxy.port(), PublicIpRoute::DirectOnly);
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->via_proxy);
  EXPECT_TRUE(proxy.request_lines().empty());

  auto proxied = detect(proxy.port(), PublicIpRoute::ProxyFirst);
  ASSERT_TRUE(proxied);
  EXPECT_TRUE(proxied->via_proxy);
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  EXPECT_EQ(proxy.request_lines()[0], "GET " + providers_[0].url + " HTTP/1.1");
}

// When the proxy cannot be reached, the direct walk starts again at p1 rather than where the proxy
// attempt stopped. p1 gets exactly one request.
TEST_F(PublicIpWalk, ADeadProxyRouteFallsBackToTheDirectWalkFromTheFirstRow) {
  server(1).answer("GET", "/ip", Answer::text(200, R"({"query":"1.2.3.4"})"));
  const testing::DeadPort dead_proxy;
  auto found = detect(dead_proxy.port(), PublicIpRoute::ProxyFirst);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->provider, "p1");
  EXPECT_FALSE(found->via_proxy);
  EXPECT_EQ(server(1).requests().size(), 1u);
}

}  // namespace
}  // namespace quelt
