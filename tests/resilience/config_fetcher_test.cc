#include "resilience/config_fetcher.h"

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "support/http_proxy.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt::resilience {
namespace {

class ConfigFetcherTest : public ::testing::Test {
 protected:
  ConfigFetcher fetcher(std::vector<std::string> urls, std::string domain = "",
                        std::optional<std::string> pre_proxy = std::nullopt) {
    return ConfigFetcher(std::move(urls), std::move(domain), "", std::move(pre_proxy),
                         {.doh_resolver = resolver_.url("")});
  }

  testing::HttpServer server_;
  testing::HttpServer resolver_;
};

TEST_F(ConfigFetcherTest, SecondUrlWinsAfterA404) {
  server_.answer("GET", "/1", testing::Answer::text(404, "missing"));
  server_.answer("GET", "/2", testing::Answer::text(200, R"({"v":2})"));
  testing::LogCapture logs;
  auto result = fetcher({server_.url("/1"), server_.url("/2")}).fetch();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->config_json, R"({"v":2})");
  EXPECT_EQ(result->source, "oss_2");
  EXPECT_FALSE(result->from_cache);
  EXPECT_EQ(logs.find("OSS URL 1/2 失败").size(), 1u);
  EXPECT_TRUE(logs.contains("原因=HTTP 404"));
}

TEST_F(ConfigFetcherTest, DownloadReasons) {
  struct Row {
    std::string name;
    testing::Answer answer;
    std::string reason;
  };
  const Row rows[] = {
      {"html 200", testing::Answer::text(200, " \n<!DOCTYPE html><html></html>"),
       "CDN 伪 200: 返回 HTML 错误页面"},
      {"upper html 200", testing::Answer::text(200, "<HTML>"), "CDN 伪 200: 返回 HTML 错误页面"},
      {"html 500", testing::Answer::text(500, "<html></html>"), "HTTP 500"},
      {"blank", testing::Answer::text(200, " \r\n "), "响应内容为空"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.answer("GET", "/c", row.answer);
    auto result = fetcher({}).try_fetch_url(server_.url("/c"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), row.reason);
  }
}

TEST_F(ConfigFetcherTest, Base64BodyIsDecoded) {
  server_.answer("GET", "/c",
                 testing::Answer::text(200, base64::encode(R"({"b":1})", base64::Alphabet::Standard,
                                                           base64::Padding::With)));
  auto result = fetcher({server_.url("/c")}).fetch();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->config_json, R"({"b":1})");
}

TEST_F(ConfigFetcherTest, DnsTxtFallbackFetchesTheQuotedUrl) {
  server_.answer("GET", "/oss", testing::Answer::text(503, "x"));
  server_.answer("GET", "/broken", testing::Answer::text(404, "x"));
  server_.answer("GET", "/conf", testing::Answer::text(200, R"({"from":"txt"})"));
  const std::string answer = R"({"Status":0,"Answer":[{"type":16,"data":"\")" +
                             server_.url("/broken") + R"(\""},{"type":16,"data":"\")" +
                             server_.url("/conf") + R"(\""}]})";
  resolver_.handle("GET", "/dns-query", [answer](const testing::RecordedRequest& request) {
    if (request.header("Accept") != "application/dns-json" ||
        request.query != "name=cfg.example.com&type=TXT") {
      return testing::Answer::text(400, "bad query");
    }
    return testing::Answer::text(200, answer);
  });

  auto result = fetcher({server_.url("/oss")}, "cfg.example.com").fetch();

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->source, "dns_txt");
  EXPECT_EQ(result->config_json, R"({"from":"txt"})");
}

TEST_F(ConfigFetcherTest, WholeFetchReasons) {
  resolver_.answer("GET", "/dns-query", testing::Answer::text(200, R"({"Status":3})"));
  auto nothing = fetcher({}).fetch();
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), "所有配置源均失败 (OSS: 0 个, DNS: 未配置)");
  EXPECT_TRUE(resolver_.requests().empty());

  testing::LogCapture logs;
  auto no_answer = fetcher({}, "cfg.example.com").fetch();
  ASSERT_FALSE(no_answer.has_value());
  EXPECT_EQ(no_answer.error(), "所有配置源均失败 (OSS: 0 个, DNS: cfg.example.com)");
  EXPECT_TRUE(logs.contains("error=DNS 无 Answer 记录"));
}

TEST_F(ConfigFetcherTest, PreProxyCarriesRequestsAndARejectedOneGoesDirect) {
  server_.answer("GET", "/c", testing::Answer::text(200, "{}"));
  testing::HttpProxy proxy;
  auto proxied = fetcher({server_.url("/c")}, "", proxy.url()).fetch();
  ASSERT_TRUE(proxied.has_value()) << proxied.error();
  EXPECT_EQ(proxy.request_lines().size(), 1u);

  testing::LogCapture logs;
  auto direct = fetcher({server_.url("/c")}, "", "ftp://127.0.0.1:1").fetch();
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_TRUE(logs.contains("[Resilient] simple_get 前置代理 URL 无效，回退直连"));
  EXPECT_EQ(proxy.request_lines().size(), 1u);
}

}  // namespace
}  // namespace quelt::resilience
