#include "engine/clash_api_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/controller_secret.h"
#include "support/env_guard.h"
#include "support/http_proxy.h"
#include "support/http_server.h"

namespace quelt::engine {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::HttpServer;

TEST(ControlClientKey, CountsWholeMilliseconds) {
  struct Row {
    std::chrono::nanoseconds timeout;
    std::uint64_t key;
  };
  const std::vector<Row> rows = {
      {3s, 3000},       {3000500us, 3000}, {2500900us, 2500}, {999999ns, 0},
      {0ns, 0},         {-1s, 0},          {400ms, 400},      {31000ms, 31000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.timeout.count());
    EXPECT_EQ(control_client_key(row.timeout), row.key);
  }
}

TEST(ControlClientCache, SharesOneClientPerKey) {
  ControlClientCache cache;
  const auto three = cache.get(3s);
  EXPECT_EQ(cache.get(3s), three);
  EXPECT_EQ(cache.get(3000500us), three);
  EXPECT_NE(cache.get(2s), three);
  EXPECT_EQ(three->timeout(), 3000ms);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(ControlClientCache, EmptiesWhenFullAndEarlierClientsKeepWorking) {
  HttpServer server;
  server.answer("GET", "/version", Answer::text(200, R"({"version":"v1"})"));
  ControlClientCache cache;
  const auto first = cache.get(1000ms);
  for (int i = 1; i < 32; ++i) (void)cache.get(std::chrono::milliseconds(1000 + i));
  EXPECT_EQ(cache.size(), 32u);

  (void)cache.get(5000ms);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.get(1000ms), first);

  const auto answer = first->send({.port = server.port(), .path = "/version"});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
}

TEST(ControlApiClient, SendsTheSecretOfThePortAndTheJsonBody) {
  HttpServer server;
  server.answer("PATCH", "/configs", Answer::text(204, ""));
  record_controller_secret(server.port(), "0123abcd");

  const auto client = clash_api_client(3s);
  const auto answer = client->send(
      {.method = "PATCH", .port = server.port(), .path = "/configs", .json_body = R"({"mode":"rule"})"});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 204);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer 0123abcd");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"mode":"rule"})");
}

TEST(ControlApiClient, SendsNoAuthorizationToAPortWithoutASecret) {
  HttpServer server;
  server.answer("GET", "/proxies", Answer::text(200, "{}"));
  const auto answer = clash_api_client(2s)->send({.port = server.port(), .path = "/proxies"});
  ASSERT_TRUE(answer.has_value());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
}

TEST(ControlApiClient, IgnoresTheEnvironmentsProxies) {
  HttpServer server;
  server.answer("GET", "/version", Answer::text(200, "{}"));
  testing::HttpProxy proxy;
  testing::EnvGuard http_proxy("http_proxy", proxy.url());
  testing::EnvGuard upper_http_proxy("HTTP_PROXY", proxy.url());
  testing::EnvGuard all_proxy("all_proxy", proxy.url());
  testing::EnvGuard no_proxy("no_proxy", std::nullopt);

  const auto answer = clash_api_client(2s)->send({.port = server.port(), .path = "/version"});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(proxy.request_lines().empty());
}

TEST(ControlApiClient, AppliesItsTimeLimitToTheWholeExchange) {
  HttpServer server;
  Answer stalled;
  stalled.stall = true;
  server.answer("GET", "/proxies", stalled);
  const auto answer = ControlApiClient(200ms).send({.port = server.port(), .path = "/proxies"});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, http::HttpError::Kind::Timeout);
}

}  // namespace
}  // namespace quelt::engine
