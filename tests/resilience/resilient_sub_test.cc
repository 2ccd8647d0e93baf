/*
 * Drives ResilientSub against a local HTTP server and a recording HTTP proxy. It checks which URL
 * and which channel win, what failure text and cause are kept, and how a result is serialized. For
 * each URL the direct channel is tried first. When the request carries a proxy port, the proxy
 * channel is then tried for the same URL, and the fetch moves to the next URL only after both
 * channels fail. Handlers tell the channels apart by User-Agent, so a route can refuse direct
 * fetches and answer only through the proxy. The fixture's client cache is shared by every run in
 * a test.
 */
#include "resilience/resilient_sub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime.h"
#include "subscription/fetch_client.h"
#include "support/dead_port.h"
#include "support/http_proxy.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt::resilience {
namespace {

// Two trojan share links, one per line; any successful fetch of this body is expected to report
// two nodes.
constexpr std::string_view kTwoNodes = "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#B\n";
// The proxy channel sends the User-Agent as given; the direct channel makes
// it a Clash-family one. Handlers tell the channels apart by it.
constexpr std::string_view kAgent = "quelt/1.0";

// Exact comparison: any request whose User-Agent differs from kAgent, including the direct
// channel's rewritten one, counts as direct.
bool via_proxy_channel(const testing::RecordedRequest& request) {
  return request.header("User-Agent") == kAgent;
}

// Answers the proxy channel with `answer` and the direct channel with 404.
testing::HttpServer::Handler proxy_only(testing::Answer answer) {
  // The answer is captured by value so the handler does not depend on the caller's Answer. Every
  // direct-channel request gets the 404, which forces the fetch over to the proxy channel.
  return [answer](const testing::RecordedRequest& request) {
    return via_proxy_channel(request) ? answer : testing::Answer::text(404, "no");
  };
}

class ResilientSubTest : public ::testing::Test {
 protected:
  // The proxy port is set only when asked for. A request without it never reaches the proxy, and
  // the failure rows rely on that when they count proxy requests.
  ResilientSubRequest request(std::vector<std::string> urls, bool with_proxy) {
    ResilientSubRequest r;
    r.urls = std::move(urls);
    r.user_agent = std::string(kAgent);
    if (with_proxy) r.proxy_port = proxy_.port();
    return r;
  }

  std::expected<ResilientSubResult, ResilientSubFailure> run(ResilientSubRequest r) {
    // A new ResilientSub is built per call over the fixture's cache, so several runs in one test
    // reuse the same clients.
    return ResilientSub(clients_).fetch(r);
  }

  subscription::FetchClientCache clients_;
  testing::HttpServer server_;
  testing::HttpProxy proxy_;
};

// /one fails on both channels with 500, /two with 404, and /three answers only through the proxy,
// so the win comes on the last URL's second channel.
TEST_F(ResilientSubTest, ThirdUrlWonByProxyChannel) {
  server_.answer("GET", "/one", testing::Answer::text(500, "down"));
  server_.answer("GET", "/two", testing::Answer::text(404, "gone"));
  server_.handle("GET", "/three", proxy_only(testing::Answer::text(200, std::string(kTwoNodes))));
  testing::LogCapture logs;

  auto result = run(request({server_.url("/one"), server_.url("/two"), server_.url("/three")}, true));

  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->source_url, server_.url("/three"));
  EXPECT_EQ(result->channel, "proxy");
  EXPECT_EQ(result->fetched.node_count, 2u);
  // The answer carries no subscription headers, so no header info is parsed.
  EXPECT_FALSE(result->fetched.header_info.has_value());
  // The probe log counts URLs as position over total, starting at 1.
  EXPECT_TRUE(logs.contains("[ResilientSub] 探测 URL [1/3]"));
  EXPECT_TRUE(logs.contains("[ResilientSub] 探测 URL [3/3]"));
  const std::vector<std::string> lines = proxy_.request_lines();
  ASSERT_FALSE(lines.empty());
  // Through an HTTP proxy the request line carries the absolute URL rather than the path, and the
  // last one the proxy saw is for /three.
  EXPECT_EQ(lines.back(), "GET " + server_.url("/three") + " HTTP/1.1");
}

TEST_F(ResilientSubTest, DirectWinnerSkipsTheProxyChannel) {
  server_.answer("GET", "/sub", testing::Answer::text(200, std::string(kTwoNodes)));
  auto result = run(request({server_.url("/sub")}, true));
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->channel, "direct");
  // A direct success ends the URL before the proxy channel is tried, so the proxy records nothing.
  EXPECT_TRUE(proxy_.request_lines().empty());
}

TEST_F(ResilientSubTest, RunFailuresKeepOnlyTheLastReason) {
  server_.answer("GET", "/a", testing::Answer::text(404, "x"));
  server_.answer("GET", "/b", testing::Answer::text(404, "x"));
  // The only proxy entry has an unsupported type, so the body is read but yields no nodes.
  server_.answer("GET", "/empty", testing::Answer::text(200, "proxies:\n  - {name: x, type: nosuch, server: a, port: 1}\n"));
  server_.answer("GET", "/blank", testing::Answer::text(200, "\n"));

  struct Row {
    std::string name;
    ResilientSubRequest request;
    ResilientSubFailure error;
  };
  // text starts with a prefix holding the URL count, followed by the last URL's reason; cause
  // keeps a separate reason. With a proxy port the reason is the proxy channel's; without one it
  // is the direct channel's, wrapped in its own prefix. The empty list skips the count prefix, and
  // both fields carry the same message.
  const Row rows[] = {
      {"no urls", request({}, true), {"没有订阅地址", "没有订阅地址"}},
      {"both channels 404",
       request({server_.url("/a"), server_.url("/b")}, true),
       {"所有订阅地址均失败 (共 2 个): HTTP 404 Not Found", "HTTP 404 Not Found"}},
      {"direct only",
       request({server_.url("/a")}, false),
       {"所有订阅地址均失败 (共 1 个): 直连拉取失败: Network error: HTTP 404 Not Found",
        "HTTP 404 Not Found"}},
      {"zero nodes",
       request({server_.url("/empty")}, false),
       {"所有订阅地址均失败 (共 1 个): 订阅内容未解析出任何节点", "订阅内容未解析出任何节点"}},
      // A body that was read says more than the hosts around it.
      {"an empty subscription between refusals",
       request({server_.url("/a"), server_.url("/blank"), server_.url("/b")}, false),
       {"所有订阅地址均失败 (共 3 个): 直连拉取失败: Network error: HTTP 404 Not Found",
        "订阅内容为空"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = run(row.request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), row.error);
  }
  // Without a port the proxy is never asked; the empty list asks nobody.
  // Only the 404 row with a port reaches it, once per URL.
  EXPECT_EQ(proxy_.request_lines().size(), 2u);
}

// A port with nothing listening makes the connection fail before any HTTP answer exists.
TEST_F(ResilientSubTest, AHostThatDidNotAnswerIsKeptWithTheCause) {
  const testing::DeadPort dead;
  const std::string closed = "http://127.0.0.1:" + std::to_string(dead.port());
  server_.answer("GET", "/blank", testing::Answer::text(200, "\n"));

  auto unanswered = run(request({closed + "/sub?token=t"}, false));
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_TRUE(unanswered.error().cause.starts_with("请求失败: request to " + closed))
      << unanswered.error().cause;
  EXPECT_EQ(unanswered.error().transport,
            (TransportFailure{.kind = http::HttpError::Kind::ConnectFailed,
                              .host = closed.substr(std::string_view("http://").size())}));

  // A body that was read is the cause then, and it had an answer.
  auto read = run(request({closed + "/sub", server_.url("/blank")}, false));
  // The blank body at the second URL replaces the connect failure as cause, and transport is
  // cleared because that host answered.
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().cause, "订阅内容为空");
  EXPECT_EQ(read.error().transport, std::nullopt);
}

TEST_F(ResilientSubTest, ProxyChannelReasons) {
  // The direct channel's 404 came first; only a body read by the proxy
  // channel says more.
  struct Row {
    std::string name;
    testing::Answer answer;
    std::string reason;
    std::string cause;
  };
  // In each row the direct channel gets 404 and the proxy channel gets the row's answer. Leading
  // whitespace before <html is skipped, and both <html and <!DOCTYPE bodies count as an HTML error
  // page. Only the blank body also replaces the cause; the HTML pages and the 599 status leave the
  // direct 404 as cause.
  const Row rows[] = {
      {"html after blanks", testing::Answer::text(200, "  \n<html><body>blocked</body></html>"),
       "CDN 伪 200: 返回 HTML 错误页面", "HTTP 404 Not Found"},
      {"doctype", testing::Answer::text(200, "<!DOCTYPE html><html></html>"),
       "CDN 伪 200: 返回 HTML 错误页面", "HTTP 404 Not Found"},
      {"blank body", testing::Answer::text(200, " \n\t "), "订阅内容为空", "订阅内容为空"},
      {"status", testing::Answer::text(599, "x"), "HTTP 599 <unknown status code>",
       "HTTP 404 Not Found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row registers /sub again with its own answer before running.
    server_.handle("GET", "/sub", proxy_only(row.answer));
    auto result = run(request({server_.url("/sub")}, true));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "所有订阅地址均失败 (共 1 个): " + row.reason);
    EXPECT_EQ(result.error().cause, row.cause);
  }

  // Upper-case <HTML is not an error page here: the parser decides.
  server_.handle("GET", "/sub", proxy_only(testing::Answer::text(200, "<HTML>")));
  auto upper = run(request({server_.url("/sub")}, true));
  ASSERT_FALSE(upper.has_value());
  // The body goes to the node parser instead, and its error follows the parser's own prefix.
  EXPECT_TRUE(upper.error().text.starts_with("所有订阅地址均失败 (共 1 个): 节点解析失败: "))
      << upper.error().text;
}

TEST_F(ResilientSubTest, ProxyChannelReadsHeaderInfo) {
  testing::Answer answer = testing::Answer::text(200, std::string(kTwoNodes));
  // Only the proxy channel gets this answer, so the header info comes from it. The leading plus in
  // the interval is accepted, a title given as raw non-ASCII UTF-8 bytes comes out empty, and the
  // support URL loses its surrounding spaces.
  answer.headers = {{"Subscription-Userinfo", "upload=1; download=2; total=30; expire=4"},
                    {"profile-update-interval", "+12"},
                    {"profile-title", "caf\xc3\xa9"},
                    {"support-url", " https://help.example "}};
  server_.handle("GET", "/sub", proxy_only(answer));
  auto result = run(request({server_.url("/sub")}, true));
  ASSERT_TRUE(result.has_value()) << result.error().text;
  ASSERT_TRUE(result->fetched.header_info.has_value());
  const subscription::SubscriptionHeaderInfo& info = *result->fetched.header_info;
  EXPECT_EQ(info.upload, 1);
  EXPECT_EQ(info.total, 30);
  EXPECT_EQ(info.profile_update_interval_hours, 12u);
  EXPECT_EQ(info.profile_title, "");
  EXPECT_EQ(info.support_url, "https://help.example");
}

TEST_F(ResilientSubTest, ExtraHeadersGoWithBothChannels) {
  server_.handle("GET", "/sub", proxy_only(testing::Answer::text(200, std::string(kTwoNodes))));
  ResilientSubRequest r = request({server_.url("/sub")}, true);
  r.extra_headers = {{"X-One", "1"}, {"X-Two", "2"}};
  ASSERT_TRUE(run(r).has_value());
  const std::vector<testing::RecordedRequest> seen = server_.requests();
  // One direct attempt, refused with 404, and one proxy attempt forwarded to the server, and both
  // must carry the extra headers.
  ASSERT_EQ(seen.size(), 2u);
  for (const testing::RecordedRequest& request : seen) {
    EXPECT_EQ(request.header("X-One"), "1");
    EXPECT_EQ(request.header("X-Two"), "2");
  }
}

// A server that never answers at the first URL must end the whole run once the one-second budget
// runs out.
TEST(ResilientSubBudget, StalledHostEndsAtTheBudget) {
  testing::HttpServer stalled;
  testing::HttpServer later;
  testing::Answer stall;
  stall.stall = true;
  stalled.answer("GET", "/sub", stall);
  later.answer("GET", "/sub", testing::Answer::text(200, std::string(kTwoNodes)));
  runtime::Runtime runtime;
  subscription::FetchClientCache clients;

  ResilientSubRequest request;
  request.urls = {stalled.url("/sub"), later.url("/sub")};
  auto result = run_resilient_sub_with_budget(runtime, std::move(request), std::chrono::seconds(1),
                                              ResilientSub(clients));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "多源拉取超过总预算 1s");
  stalled.stop();
  // The budget ends the run instead of moving on, so the second server saw no request.
  EXPECT_TRUE(later.requests().empty());
}

// Keys come out in a fixed order, and nodes_json is embedded as an escaped string, not nested
// JSON. Absent header info is written as null, while present header info is written with every
// field, zero or empty where unset.
TEST(ResilientSubResultJson, KeyOrderAndHeaderInfo) {
  ResilientSubResult result;
  result.fetched.nodes_json = R"([{"name":"A"}])";
  result.fetched.node_count = 1;
  result.source_url = "https://sub.example/s?token=t";
  result.channel = "direct";
  EXPECT_EQ(resilient_sub_result_json(result),
            R"({"nodes_json":"[{\"name\":\"A\"}]","header_info":null,"node_count":1,)"
            R"("source_url":"https://sub.example/s?token=t","channel":"direct"})");

  subscription::SubscriptionHeaderInfo info;
  info.total = 5;
  info.profile_title = "T";
  result.fetched.header_info = info;
  EXPECT_EQ(resilient_sub_result_json(result),
            R"({"nodes_json":"[{\"name\":\"A\"}]","header_info":{"upload":0,"download":0,)"
            R"("total":5,"expire":0,"profile_title":"T","profile_update_interval_hours":0,)"
            R"("support_url":"","profile_web_page_url":""},"node_count":1,)"
            R"("source_url":"https://sub.example/s?token=t","channel":"direct"})");
}

}  // namespace
}  // namespace quelt::resilience
