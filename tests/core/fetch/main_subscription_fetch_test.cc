/*
 * Runs fetch_subscription_resilient on a test core against a local HTTP server. The tests cover
 * five cases: a direct download returns a JSON summary and writes the subscription cache; a later
 * failure for the same URL set falls back to that cache; unreadable arguments fail without any
 * request; an integrated pre-proxy carries the download; and the overall budget ends a stalled
 * download. The fixture gives every test its own core, with a five-second budget, and its own
 * server.
 */
#include "core/fetch/main_subscription_fetch.h"

#include <gtest/gtest.h>

#include "core/core_fixture.h"
#include "core/fetch/pre_proxy_route.h"
#include "support/http_proxy.h"
#include "core/fetch/subscription_cache.h"
#include "platform/json.h"
#include "platform/fs.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

// One trojan node; its password is what the log check looks for.
constexpr std::string_view kNodes = "trojan://secretpw@a.example:443#A\n";

class MainSubscriptionFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create([](CoreOptions& options) {
      options.subscription_budget = std::chrono::seconds(5);
    });
    ASSERT_TRUE(core_);
  }

  // Builds the JSON array of full server URLs that the fetch takes as its URL list.
  std::string urls_json(std::initializer_list<std::string_view> paths) {
    json::Value urls = json::Value::array();
    for (std::string_view path : paths) urls.push_back(server_.url(path));
    return json::dump(urls);
  }

  core_testing::TestCoreEnv env_;
  CoreHandle core_;
  testing::HttpServer server_;
};

TEST_F(MainSubscriptionFetchTest, SuccessIsReturnedAndCached) {
  server_.answer("GET", "/sub", testing::Answer::text(200, std::string(kNodes)));
  *lock_recover(core_->cached_custom_headers, "cached_custom_headers") = {
      {.key = "X-Op", .scope = "subscription", .value = "op"}};
  testing::LogCapture logs;

  // A blank user agent is replaced by a default, as the logged ua shows. The three-element header
  // entry is not sent.
  auto result = fetch_subscription_resilient(*core_, urls_json({"/sub"}), "  ", 0,
                                             R"([["X-A","1"],["X","y","z"]])");

  ASSERT_TRUE(result.has_value()) << to_string(result.error());
  auto parsed = json::parse(*result);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["channel"], "direct");
  EXPECT_EQ((*parsed)["node_count"], 1);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-A"), "1");
  EXPECT_EQ(requests[0].header("X-Op"), "op");
  EXPECT_EQ(requests[0].header("X"), std::nullopt);
  EXPECT_TRUE(fs::exists(subscription_cache_path(*core_)));
  EXPECT_TRUE(logs.contains("extra_headers=2"));
  EXPECT_TRUE(logs.contains("ua=\"App/0.0.0\""));
  // The node's password never reaches a log line.
  EXPECT_FALSE(logs.contains("secretpw"));
}

TEST_F(MainSubscriptionFetchTest, FailureFallsBackToTheOwnersCache) {
  // The first request is answered with 200 and the second with 503.
  server_.script("GET", "/sub",
                 {testing::Answer::text(200, std::string(kNodes)),
                  testing::Answer::text(503, "down")});
  const std::string urls = urls_json({"/sub"});
  auto first = fetch_subscription_resilient(*core_, urls, "ua", 0, "");
  ASSERT_TRUE(first.has_value());

  testing::LogCapture logs;
  // The 503 makes the second fetch return the cached result, which equals the first.
  auto cached = fetch_subscription_resilient(*core_, urls, "ua", 0, "");
  ASSERT_TRUE(cached.has_value()) << to_string(cached.error());
  EXPECT_EQ(json::parse(*cached), json::parse(*first));
  EXPECT_TRUE(logs.contains("[QueltCore] 使用加密缓存的订阅结果 [CACHED]"));

  // Another URL set belongs to nobody current: no cache, sub_fetch_failed
  // with the download's own reason.
  auto other = fetch_subscription_resilient(*core_, urls_json({"/other"}), "ua", 0, "");
  ASSERT_FALSE(other.has_value());
  CoreError failed = CoreError::from_code("sub_fetch_failed");
  failed.detail = "HTTP 404 Not Found";
  EXPECT_EQ(other.error(), failed);
}

TEST_F(MainSubscriptionFetchTest, UnreadableArgumentsAreEmptyLists) {
  testing::LogCapture logs;
  // An object in place of the URL array and a list of non-string pairs for headers are both read
  // as empty lists. With no URL, the fetch fails before any request is made.
  auto result = fetch_subscription_resilient(*core_, "{\"a\":1}", "ua", 0, "[[1,2]]");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "sub_fetch_failed");
  EXPECT_TRUE(logs.contains("没有订阅地址"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(MainSubscriptionFetchTest, DirectChannelGoesThroughThePreProxy) {
  server_.answer("GET", "/sub", testing::Answer::text(200, std::string(kNodes)));
  testing::HttpProxy proxy;
  // The proxy sees an absolute-form request line, showing the direct channel went through the
  // pre-proxy.
  core_testing::route_pre_proxy_to(*core_, proxy.port());
  auto result = fetch_subscription_resilient(*core_, urls_json({"/sub"}), "ua", 0, "");
  ASSERT_TRUE(result.has_value()) << to_string(result.error());
  EXPECT_EQ(proxy.request_lines(),
            std::vector<std::string>{"GET " + server_.url("/sub") + " HTTP/1.1"});
}

TEST(MainSubscriptionFetchBudget, EndsAStalledDownload) {
  core_testing::TestCoreEnv env;
  CoreHandle core = env.create([](CoreOptions& options) {
    // A one-second budget against an answer that never completes: the fetch fails with
    // sub_fetch_failed and the log names the 1s budget.
    options.subscription_budget = std::chrono::seconds(1);
  });
  ASSERT_TRUE(core);
  testing::HttpServer server;
  testing::Answer stall;
  stall.stall = true;
  server.answer("GET", "/sub", stall);
  testing::LogCapture logs;
  auto result = fetch_subscription_resilient(*core, json::dump(json::Value::array({server.url("/sub")})),
                                             "ua", 0, "");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "sub_fetch_failed");
  EXPECT_TRUE(logs.contains("多源拉取超过总预算 1s"));
  server.stop();
}

}  // namespace
}  // namespace quelt
