#include "subscription/subscription_fetcher.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.h"
#include "support/http_proxy.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/secret_text.h"

namespace quelt::subscription {
namespace {

using quelt::testing::Answer;
using quelt::testing::EnvGuard;
using quelt::testing::HttpProxy;
using quelt::testing::HttpServer;
using quelt::testing::LogCapture;
using Headers = std::vector<http::HttpHeader>;

constexpr std::string_view kClashDocument =
    "proxies:\n"
    "  - {name: a, type: ss, server: a.example, port: 8388, cipher: aes-128-gcm, password: p}\n"
    "  - {name: b, type: trojan, server: b.example, port: 443, password: p}\n";

constexpr std::string_view kTarget = "proxy_subscription::fetcher";

class SubscriptionFetcherTest : public ::testing::Test {
 protected:
  std::expected<SubscriptionFetchResult, SubscriptionError> fetch(
      std::string_view url, std::string_view user_agent = "", const Headers& extra = {},
      const std::optional<std::string>& proxy = std::nullopt) {
    return fetcher_.fetch(url, user_agent, extra, proxy, std::chrono::seconds(5));
  }

  // The error's display text, or "ok".
  std::string outcome(std::string_view url) {
    auto result = fetch(url);
    return result ? "ok" : result.error().text();
  }

  // Log lines of the fetcher whose message starts with `prefix`.
  std::vector<std::string> lines_starting(const LogCapture& capture, std::string_view prefix) {
    std::vector<std::string> out;
    for (const log::Event& event : capture.events()) {
      if (event.target == kTarget && event.message.starts_with(prefix)) {
        out.push_back(LogCapture::render_line(event));
      }
    }
    return out;
  }

  HttpServer server_;
  FetchClientCache clients_;
  SubscriptionFetcher fetcher_{clients_};
};

TEST(SubscriptionUserAgent, AddsTheClashFamilyMarkWhenMissing) {
  struct Row {
    std::string_view given;
    std::string_view sent;
  };
  const Row rows[] = {
      {"", "clash.meta/1.0"},
      {"Mozilla/5.0", "clash.meta/1.0 Mozilla/5.0 like ClashMeta"},
      {" ", "clash.meta/1.0   like ClashMeta"},
      {"ClashX Pro/1.9", "ClashX Pro/1.9"},
      {"SING-BOX 1.9", "SING-BOX 1.9"},
      {"v2rayN mihomo-meta", "v2rayN mihomo-meta"},
      {"quelt/2.1.0", "clash.meta/1.0 quelt/2.1.0 like ClashMeta"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    EXPECT_EQ(subscription_user_agent(row.given), row.sent);
  }
}

TEST_F(SubscriptionFetcherTest, SendsTheUserAgentFirstThenTheExtraHeaders) {
  server_.answer("GET", "/sub", Answer::text(200, std::string(kClashDocument)));
  LogCapture capture;
  auto result = fetch(server_.url("/sub"), "Mozilla/5.0", {{"X-Device", "d1"}, {"Cookie", "c=1"}});
  ASSERT_TRUE(result) << result.error().text();

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  Headers sent;
  for (const auto& header : requests[0].headers) {
    if (header.name != "Host" && header.name != "Accept") sent.push_back(header);
  }
  EXPECT_EQ(sent, (Headers{{"User-Agent", "clash.meta/1.0 Mozilla/5.0 like ClashMeta"},
                           {"X-Device", "d1"},
                           {"Cookie", "c=1"}}));
  const std::string url = server_.url("/sub");
  EXPECT_EQ(lines_starting(capture, "[SubscriptionFetcher] 开始拉取"),
            std::vector<std::string>{"INFO proxy_subscription::fetcher: [SubscriptionFetcher] "
                                     "开始拉取 url=" +
                                     url + " ua=Mozilla/5.0 proxy=None extra_headers=2"});
  // Header names only: values can be credentials.
  EXPECT_EQ(lines_starting(capture, "[SubscriptionFetcher] 请求头"),
            (std::vector<std::string>{
                "INFO proxy_subscription::fetcher: [SubscriptionFetcher] 请求头 X-Device",
                "INFO proxy_subscription::fetcher: [SubscriptionFetcher] 请求头 Cookie"}));
  EXPECT_EQ(lines_starting(capture, "[SubscriptionFetcher] 订阅 UA"),
            std::vector<std::string>{"INFO proxy_subscription::fetcher: [SubscriptionFetcher] "
                                     "订阅 UA 增补 clash 家族标识: Mozilla/5.0 -> clash.meta/1.0 "
                                     "Mozilla/5.0 like ClashMeta"});
  EXPECT_EQ(lines_starting(capture, "[SubscriptionFetcher] body_len"),
            std::vector<std::string>{"INFO proxy_subscription::fetcher: [SubscriptionFetcher] "
                                     "body_len=" +
                                     std::to_string(kClashDocument.size()) + "b"});

  capture.clear();
  ASSERT_TRUE(fetch(server_.url("/sub"), "ClashMeta"));
  EXPECT_EQ(server_.requests().back().header("User-Agent"), "ClashMeta");
  EXPECT_TRUE(lines_starting(capture, "[SubscriptionFetcher] 订阅 UA").empty());
}

TEST_F(SubscriptionFetcherTest, ReturnsTheNodesAsJsonWithTheHeaderFacts) {
  Answer answer = Answer::text(200, std::string(kClashDocument));
  answer.headers = {{"subscription-userinfo", "upload=1; download=2;total=3 ;expire="},
                    {"profile-title", " My Airport "},
                    {"profile-update-interval", "24"},
                    {"support-url", "https://support.example"}};
  server_.answer("GET", "/sub", answer);
  server_.answer("GET", "/plain", Answer::text(200, std::string(kClashDocument)));
  LogCapture capture;

  auto result = fetch(server_.url("/sub"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->node_count, 2u);
  auto nodes = node::parse_node_list_json(result->nodes_json);
  ASSERT_TRUE(nodes) << nodes.error().text();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].name, "a");
  EXPECT_EQ((*nodes)[1].name, "b");
  EXPECT_EQ(result->header_info, (SubscriptionHeaderInfo{.upload = 1,
                                                         .download = 2,
                                                         .total = 3,
                                                         .expire = 0,
                                                         .profile_title = "My Airport",
                                                         .profile_update_interval_hours = 24,
                                                         .support_url = "https://support.example",
                                                         .profile_web_page_url = ""}));
  EXPECT_EQ(lines_starting(capture, "[SubscriptionFetcher] header"),
            std::vector<std::string>{"INFO proxy_subscription::fetcher: [SubscriptionFetcher] "
                                     "header upload=1 download=2 total=3 expire=0 title_len=10 "
                                     "update_h=24 support=true web=false"});

  auto plain = fetch(server_.url("/plain"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->header_info, std::nullopt);
}

TEST_F(SubscriptionFetcherTest, FailsOnStatusesOutsideTwoHundreds) {
  server_.answer("GET", "/forbidden", Answer::text(403, "no"));
  Answer unknown;
  unknown.raw = "HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  server_.answer("GET", "/unknown", unknown);
  LogCapture capture;
  EXPECT_EQ(outcome(server_.url("/forbidden")), "Network error: HTTP 403 Forbidden");
  EXPECT_EQ(outcome(server_.url("/unknown")), "Network error: HTTP 599 <unknown status code>");
  EXPECT_EQ(lines_starting(capture, "[SubscriptionFetcher] HTTP 非成功"),
            (std::vector<std::string>{
                "INFO proxy_subscription::fetcher: [SubscriptionFetcher] HTTP 非成功 status=403 "
                "Forbidden url=" +
                    server_.url("/forbidden"),
                "INFO proxy_subscription::fetcher: [SubscriptionFetcher] HTTP 非成功 status=599 "
                "<unknown status code> url=" +
                    server_.url("/unknown")}));
}

TEST_F(SubscriptionFetcherTest, FollowsARedirectToAnotherPort) {
  HttpServer other;
  other.answer("GET", "/final", Answer::text(200, std::string(kClashDocument)));
  server_.answer("GET", "/sub/tok123", Answer::redirect(other.url("/final")));
  LogCapture capture;
  auto result = fetch(server_.url("/sub/tok123"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->node_count, 2u);
  const auto done = lines_starting(capture, "[SubscriptionFetcher] 拉取完成");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].find("url=" + other.url("/final") + " 2 个节点 总耗时=") != std::string::npos)
      << done[0];
  // The subscription token in the request URL never reaches a log line.
  for (const std::string& line : capture.lines()) EXPECT_EQ(line.find("tok123"), std::string::npos);
}

TEST_F(SubscriptionFetcherTest, RefusesBlankBodiesAndHtmlPages) {
  struct Row {
    std::string_view body;
    std::string_view error;
  };
  const Row rows[] = {
      {" \n\t\u3000", "Invalid format: 订阅内容为空"},
      {"\n<html><body>user@example.com</body></html>", "Network error: CDN 返回 HTML 错误页面"},
      {"<!DOCTYPE html><html></html>", "Network error: CDN 返回 HTML 错误页面"},
      // Upper-case tags are left to the parser, which finds neither Base64 nor links.
      {"<HTML>x</HTML>",
       "Decode error: 订阅内容既不是 Base64，也不含任何可识别的节点 URI 行（可能是 HTML 错误页 / "
       "登录页），开头内容: <HTML>x</HTML>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    server_.answer("GET", "/sub", Answer::text(200, std::string(row.body)));
    EXPECT_EQ(outcome(server_.url("/sub")), row.error);
  }

  server_.answer("GET", "/sub", Answer::text(200, "\n<html>mail user@example.com</html>"));
  LogCapture capture;
  ASSERT_FALSE(fetch(server_.url("/sub")));
  EXPECT_EQ(lines_starting(capture, "[SubscriptionFetcher] CDN"),
            std::vector<std::string>{
                "WARN proxy_subscription::fetcher: [SubscriptionFetcher] CDN HTML 错误页 url=" +
                server_.url("/sub") + " body_head=<html>mail use***@example.com</html>"});
}

// Every place a fetch shows part of an unreadable body: the fetcher's own
// lines and the parser's on the way.
TEST_F(SubscriptionFetcherTest, NoBodyPreviewShowsASecret) {
  using quelt::testing::kSecretLine;
  struct Row {
    const char* path;
    std::string body;
    std::string_view line_marker;  // part of the line that shows the preview
  };
  const Row rows[] = {
      {"CDN page", "<html>" + std::string(kSecretLine), "CDN HTML 错误页"},
      {"SIP008 JSON failure", std::string(kSecretLine), "SIP008 JSON 解析失败"},
      {"Clash YAML failure", "proxies: " + std::string(kSecretLine), "Clash YAML 解析失败"},
      {"neither Base64 nor links", "note " + std::string(kSecretLine), "开头内容"},
      {"skipped line", "trojan://tp@t.example:443#T\n" + std::string(kSecretLine), "跳过非节点"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    server_.answer("GET", "/sub", Answer::text(200, row.body));
    LogCapture capture;
    (void)fetch(server_.url("/sub"));
    bool previewed = false;
    for (const std::string& line : capture.lines()) {
      EXPECT_EQ(quelt::testing::secrets_in(line), std::vector<std::string>{}) << line;
      if (line.find(row.line_marker) != std::string::npos &&
          line.find("<redacted>") != std::string::npos) {
        previewed = true;
      }
    }
    EXPECT_TRUE(previewed);
  }
}

TEST_F(SubscriptionFetcherTest, UrlsAreLoggedWithoutUserInfoOrToken) {
  server_.answer("GET", "/sub", Answer::text(200, std::string(kClashDocument)));
  HttpProxy proxy;
  const std::string proxy_url = "http://puser:pw-1@127.0.0.1:" + std::to_string(proxy.port());
  const std::string url =
      "http://user:pw-4@127.0.0.1:" + std::to_string(server_.port()) + "/sub?token=tk-2";
  LogCapture capture;
  auto result = fetch(url, "", {}, proxy_url);
  ASSERT_TRUE(result) << result.error().text();
  for (const std::string& line : capture.lines()) {
    EXPECT_EQ(quelt::testing::secrets_in(line), std::vector<std::string>{}) << line;
  }
  EXPECT_EQ(lines_starting(capture, "[SubscriptionFetcher] 开始拉取").at(0),
            "INFO proxy_subscription::fetcher: [SubscriptionFetcher] 开始拉取 url=http://"
            "<redacted>@127.0.0.1:" +
                std::to_string(server_.port()) +
                "/sub?token=<redacted> ua= proxy=Some(\"http://<redacted>@127.0.0.1:" +
                std::to_string(proxy.port()) + "\") extra_headers=0");
}

// A URL whose path the operator's middleware encrypts carries the token
// in that path: only its shape shows.
TEST_F(SubscriptionFetcherTest, AnEncryptedSubscriptionPathIsLoggedMasked) {
  const std::string path = "/api/v1/VTBWTFVrbFVkRzlyWlc0eE1qTTBOVFkzT0E9PQ==";
  server_.answer("GET", path, Answer::text(200, std::string(kClashDocument)));
  LogCapture capture;
  auto result = fetch(server_.url(path));
  ASSERT_TRUE(result) << result.error().text();
  const std::string shown = server_.url("/api/v1/<redacted>");
  EXPECT_EQ(lines_starting(capture, "[SubscriptionFetcher] 开始拉取"),
            std::vector<std::string>{"INFO proxy_subscription::fetcher: [SubscriptionFetcher] "
                                     "开始拉取 url=" +
                                     shown + " ua= proxy=None extra_headers=0"});
  for (const std::string& line : capture.lines()) {
    EXPECT_EQ(line.find("VTBW"), std::string::npos) << line;
  }
}

TEST_F(SubscriptionFetcherTest, DownloadsThroughTheGivenProxy) {
  server_.answer("GET", "/sub", Answer::text(200, std::string(kClashDocument)));
  HttpProxy proxy;
  const std::string request_line = "GET " + server_.url("/sub") + " HTTP/1.1";

  auto with_scheme = fetch(server_.url("/sub"), "", {}, proxy.url());
  ASSERT_TRUE(with_scheme) << with_scheme.error().text();
  // A proxy written without a scheme is an HTTP proxy.
  auto bare = fetch(server_.url("/sub"), "", {}, "127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(proxy.request_lines(), (std::vector<std::string>{request_line, request_line}));
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(SubscriptionFetcherTest, IgnoresProxiesFromTheEnvironment) {
  server_.answer("GET", "/sub", Answer::text(200, std::string(kClashDocument)));
  HttpProxy proxy;
  EnvGuard http_proxy("http_proxy", proxy.url());
  EnvGuard all_proxy("ALL_PROXY", proxy.url());
  auto result = fetch(server_.url("/sub"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(proxy.request_lines().empty());
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(SubscriptionFetcherTest, FallsBackToDirectWhenTheProxyCannotBeUsed) {
  server_.answer("GET", "/sub", Answer::text(200, std::string(kClashDocument)));
  LogCapture capture;
  auto result = fetch(server_.url("/sub"), "", {}, std::string());
  ASSERT_TRUE(result) << result.error().text();
  const auto warnings = lines_starting(capture, "[SubscriptionFetcher] 代理客户端构造失败");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("WARN proxy_subscription::fetcher: [SubscriptionFetcher] "
                              "代理客户端构造失败（回退直连） url= error="))
      << warnings[0];
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(SubscriptionFetcherTest, KeepsItsClientsInTheGivenCache) {
  server_.answer("GET", "/sub", Answer::text(200, std::string(kClashDocument)));
  ASSERT_TRUE(fetch(server_.url("/sub")));
  ASSERT_TRUE(fetch(server_.url("/sub")));
  EXPECT_EQ(clients_.size(), 1u);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(clients_.get("socks5://127.0.0.1:" + std::to_string(1081 + i), std::nullopt));
  }
  EXPECT_EQ(clients_.size(), 1u);
  // The direct client of the first downloads was dropped with the others.
  ASSERT_TRUE(fetch(server_.url("/sub")));
  EXPECT_EQ(clients_.size(), 2u);
}

TEST_F(SubscriptionFetcherTest, ReportsARequestThatGetsNoAnswer) {
  std::string origin;
  {
    HttpServer gone;
    origin = gone.url("");
  }
  auto result = fetch(origin + "/sub");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SubscriptionError::Kind::Network);
  EXPECT_TRUE(result.error().message.starts_with("请求失败: request to " + origin + " failed: "))
      << result.error().message;
}

TEST_F(SubscriptionFetcherTest, AStopRequestAbandonsAStalledDownload) {
  Answer stalled;
  stalled.chunks = {"proxies:\n"};
  stalled.stall = true;
  server_.answer("GET", "/sub", stalled);
  std::stop_source stop;
  std::jthread stopper([&] {
    server_.wait_for_requests(1);
    stop.request_stop();
  });
  auto result =
      fetcher_.fetch(server_.url("/sub"), "", {}, std::nullopt, std::nullopt, stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Network error: 请求失败: request to " + server_.url("") + " cancelled");
}

TEST_F(SubscriptionFetcherTest, AnEndlessBodyEndsAtTheCapAsAFailedRead) {
  Answer endless;
  endless.chunks = {std::string(16 * 1024, 'x')};
  endless.repeat = true;
  server_.answer("GET", "/sub", endless);
  SubscriptionFetcher capped(clients_, 64 * 1024);
  LogCapture capture;
  auto result = capped.fetch(server_.url("/sub"), "", {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(result);
  const std::string error = "response from " + server_.url("") + " exceeds 65536 bytes";
  EXPECT_EQ(result.error().text(), "Network error: 读取响应失败: " + error);
  EXPECT_EQ(lines_starting(capture, "[SubscriptionFetcher] 读取响应"),
            std::vector<std::string>{"INFO " + std::string(kTarget) +
                                     ": [SubscriptionFetcher] 读取响应 body 失败 url=" +
                                     server_.url("/sub") + ": " + error});
}

TEST(NodesToJson, WritesACompactArray) {
  EXPECT_EQ(nodes_to_json({}), "[]");
  node::StandardNode a;
  a.id = "1";
  node::StandardNode b = a;
  b.id = "2";
  std::string expected = "[";
  a.serialize(expected);
  expected += ",";
  b.serialize(expected);
  expected += "]";
  const std::vector<node::StandardNode> nodes = {a, b};
  EXPECT_EQ(nodes_to_json(nodes), expected);
}

}  // namespace
}  // namespace quelt::subscription
