/*
 * Tests simple_http_get, which fetches a URL with a timeout, a user agent and extra headers, and
 * returns the response as a JSON string of body, headers and status. Each test runs it against a
 * scripted local server. Any HTTP status counts as an answer, a transport failure becomes
 * net_error, and the request travels through the core's pre-proxy route.
 */
#include "core/fetch/simple_http_get.h"

#include <gtest/gtest.h>

#include "core/core_fixture.h"
#include "core/fetch/pre_proxy_route.h"
#include "support/http_proxy.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

class SimpleHttpGetTest : public ::testing::Test {
 protected:
  void SetUp() override { core_ = env_.create(); ASSERT_TRUE(core_); }

  core_testing::TestCoreEnv env_;
  CoreHandle core_;
  testing::HttpServer server_;
};

TEST_F(SimpleHttpGetTest, AnyStatusIsAnAnswer) {
  testing::Answer answer;
  // The raw response carries a repeated header, a header whose value has non-ASCII bytes, and a
  // four-byte body with an invalid UTF-8 byte.
  answer.raw =
      "HTTP/1.1 404 Not Found\r\nX-Rep: first\r\nX-Rep: last\r\nX-Bin: caf\xc3\xa9\r\n"
      "Content-Length: 4\r\nConnection: close\r\n\r\nno\xff!";
  server_.answer("GET", "/doc", answer);

  auto result = simple_http_get(*core_, server_.url("/doc"), 3, "", "");

  ASSERT_TRUE(result.has_value()) << to_string(result.error());
  // Header names come back lower-cased and sorted, the last of a repeated header wins, and the
  // header with non-ASCII bytes is left out. The invalid body byte becomes U+FFFD.
  EXPECT_EQ(*result, "{\"body\":\"no\xef\xbf\xbd!\",\"headers\":{\"connection\":\"close\","
                     "\"content-length\":\"4\",\"x-rep\":\"last\"},\"status\":404}");
}

TEST_F(SimpleHttpGetTest, SendsUserAgentAndHeaderPairs) {
  server_.answer("GET", "/doc", testing::Answer::text(200, ""));
  testing::LogCapture logs;

  // A blank user agent falls back to the default. In the array form only two-element pairs are
  // sent, so X-Triple is dropped.
  ASSERT_TRUE(simple_http_get(*core_, server_.url("/doc"), 0, "   ",
                              R"([["X-Pair","v"],["X-Triple","a","b"]])")
                  .has_value());
  // An object of headers is not taken: X-Obj is never sent, and the log shows an empty header
  // list.
  ASSERT_TRUE(simple_http_get(*core_, server_.url("/doc"), 0, " my ua", R"({"X-Obj":"v"})")
                  .has_value());

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("User-Agent"), "App/0.0.0");
  EXPECT_EQ(requests[0].header("X-Pair"), "v");
  EXPECT_EQ(requests[0].header("X-Triple"), std::nullopt);
  // Sent as given; the blank before it is white space on the wire.
  EXPECT_EQ(requests[1].header("User-Agent"), "my ua");
  // A timeout of 0 is logged as 15s, and the user agent is logged as passed, leading blank
  // included.
  EXPECT_TRUE(logs.contains("timeout=15s ua= my ua headers=[]"));
  EXPECT_EQ(requests[1].header("X-Obj"), std::nullopt);
  // The log lists only the names of the extra headers, not their values.
  EXPECT_TRUE(logs.contains("timeout=15s ua=App/0.0.0 headers=[\"X-Pair\"]"));
  EXPECT_TRUE(logs.contains("[simple_http_get] 完成 status=200 body=0b"));
}

TEST_F(SimpleHttpGetTest, TransportFailureIsNetErrorWithoutParams) {
  testing::Answer drop;
  drop.raw = "";
  server_.answer("GET", "/doc", drop);
  testing::LogCapture logs;
  // The server closes without answering. The query string must not reach the failure log.
  auto result = simple_http_get(*core_, server_.url("/doc?token=secret"), 2, "ua", "");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CoreError::from_code("net_error"));
  EXPECT_TRUE(logs.contains("[simple_http_get] 失败: 请求失败: "));
  EXPECT_FALSE(logs.contains("secret"));
}

TEST_F(SimpleHttpGetTest, GoesThroughThePreProxy) {
  server_.answer("GET", "/doc", testing::Answer::text(200, "ok"));
  testing::HttpProxy proxy;
  core_testing::route_pre_proxy_to(*core_, proxy.port());
  ASSERT_TRUE(simple_http_get(*core_, server_.url("/doc"), 3, "ua", "").has_value());
  // Sent through an HTTP proxy, the request line carries the absolute URL.
  EXPECT_EQ(proxy.request_lines(),
            std::vector<std::string>{"GET " + server_.url("/doc") + " HTTP/1.1"});
}

}  // namespace
}  // namespace quelt
