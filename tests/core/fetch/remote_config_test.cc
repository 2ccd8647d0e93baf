/*
 * Tests the OSS source helpers and the remote config fetch. flatten_oss_source turns one source
 * string into a list of addresses. parse_oss_urls_json applies it to each item of a JSON array and
 * logs when the count changes. fetch_remote_config and fetch_remote_config_decrypted run against a
 * local HTTP server on a fresh core, checking the JSON answer, the mapping of every failure to
 * config_fetch_failed, and the route through the pre-proxy.
 */
#include "core/fetch/remote_config.h"

#include <gtest/gtest.h>

#include "core/core_fixture.h"
#include "core/fetch/pre_proxy_route.h"
#include "support/http_proxy.h"
#include "platform/json.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

TEST(FlattenOssSource, SplitsTrimsAndDropsRepeats) {
  struct Row {
    std::string item;
    std::vector<std::string> urls;
  };
  // Separators covered are the ASCII comma and semicolon, tab, newline, carriage return, the
  // fullwidth semicolon and comma, and the ideographic space. Empty pieces are dropped, a repeat
  // keeps its first position, and input that is empty or only white space (a no-break space
  // included) gives no address.
  const Row rows[] = {
      {"https://a, https://b；https://c", {"https://a", "https://b", "https://c"}},
      {"a\tb\nc\rd;e，f\u3000g", {"a", "b", "c", "d", "e", "f", "g"}},
      {",,a,,a, b", {"a", "b"}},
      {" \u00a0 ", {}},
      {"", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    EXPECT_EQ(flatten_oss_source(row.item), row.urls);
  }
}

TEST(ParseOssUrlsJson, FlattensItemsKeepingFirstPositions) {
  testing::LogCapture logs;
  EXPECT_EQ(parse_oss_urls_json("t", R"(["https://a, https://b；https://c"])"),
            (std::vector<std::string>{"https://a", "https://b", "https://c"}));
  EXPECT_TRUE(logs.contains("[t] OSS 源摊平: 1 项 → 3 个地址"));

  logs.clear();
  // Three items give x, y, x and a blank. After the repeat and the blank go, two addresses remain,
  // and the flatten line is logged because 3 differs from 2.
  EXPECT_EQ(parse_oss_urls_json("t", R"(["x y", "x", "  "])"),
            (std::vector<std::string>{"x", "y"}));
  // Equal counts by chance: no flatten line.
  logs.clear();
  EXPECT_EQ(parse_oss_urls_json("t", R"(["x y", "x"])"), (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(logs.contains("OSS 源摊平"));

  // An object, an array holding a non-string, and text that is no JSON each give an empty list and
  // the fallback log line.
  for (std::string_view text : {R"({"a":1})", R"(["a", 1])", "nope"}) {
    SCOPED_TRACE(text);
    logs.clear();
    EXPECT_TRUE(parse_oss_urls_json("t", text).empty());
    EXPECT_TRUE(logs.contains("[t] oss_urls_json 解析失败 fallback=[]"));
  }
}

class RemoteConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { core_ = env_.create(); ASSERT_TRUE(core_); }

  core_testing::TestCoreEnv env_;
  CoreHandle core_;
  testing::HttpServer server_;
};

TEST_F(RemoteConfigTest, ResultsInTheirMemberOrder) {
  server_.answer("GET", "/c", testing::Answer::text(200, R"( {"k":"配置"} )"));
  const std::string list = json::dump(json::Value::array({server_.url("/c")}));

  // The body's surrounding blanks are gone, the config is carried as a JSON string with its
  // non-ASCII text unescaped, and source is oss_1 for the one listed address.
  EXPECT_EQ(fetch_remote_config(*core_, list, "", "key"),
            R"({"config_json":"{\"k\":\"配置\"}","source":"oss_1","from_cache":false})");
  EXPECT_EQ(fetch_remote_config_decrypted(*core_, list, "", ""),
            R"({"decrypted_json":"{\"k\":\"配置\"}","empty_primary":false,"source":"oss_1"})");
}

TEST_F(RemoteConfigTest, FailureIsConfigFetchFailed) {
  testing::LogCapture logs;
  // "{}" yields no OSS address, and no DNS source is configured, so every path fails and the log
  // reports 0 OSS sources.
  auto plain = fetch_remote_config(*core_, "{}", "", "");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), CoreError::from_code("config_fetch_failed"));
  EXPECT_TRUE(logs.contains("所有配置源均失败 (OSS: 0 个, DNS: 未配置)"));

  // A 404 from the only source counts as a failure, not as an answer.
  server_.answer("GET", "/c", testing::Answer::text(404, "x"));
  auto decrypted = fetch_remote_config_decrypted(
      *core_, json::dump(json::Value::array({server_.url("/c")})), "", "");
  ASSERT_FALSE(decrypted.has_value());
  EXPECT_EQ(decrypted.error(), CoreError::from_code("config_fetch_failed"));
}

TEST_F(RemoteConfigTest, GoesThroughThePreProxy) {
  server_.answer("GET", "/c", testing::Answer::text(200, "{}"));
  testing::HttpProxy proxy;
  // The core's pre-proxy route now points at the proxy, so exactly one request line there shows
  // the fetch went through it.
  core_testing::route_pre_proxy_to(*core_, proxy.port());
  ASSERT_TRUE(
      fetch_remote_config(*core_, json::dump(json::Value::array({server_.url("/c")})), "", "")
          .has_value());
  EXPECT_EQ(proxy.request_lines().size(), 1u);
}

}  // namespace
}  // namespace quelt
