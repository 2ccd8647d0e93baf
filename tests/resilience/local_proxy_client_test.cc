#include "resilience/local_proxy_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/env_guard.h"
#include "support/http_proxy.h"
#include "support/http_server.h"

namespace quelt::resilience {
namespace {

http::HttpRequest get(std::string url) {
  http::HttpRequest request;
  request.url = std::move(url);
  return request;
}

TEST(LocalProxyClient, SameKeySharesOneClient) {
  LocalProxyClientCache cache;
  auto first = local_proxy_client(0, 3, 2, cache);
  auto again = local_proxy_client(0, 3, 2, cache);
  auto other_timeout = local_proxy_client(0, 15, 2, cache);
  auto zero_connect = local_proxy_client(0, 3, 0, cache);
  auto no_connect = local_proxy_client(0, 3, std::nullopt, cache);
  ASSERT_TRUE(first && again && other_timeout && zero_connect && no_connect);
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*first, *other_timeout);
  EXPECT_EQ(*zero_connect, *no_connect);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(LocalProxyClient, SeventeenthKeyEmptiesTheMap) {
  LocalProxyClientCache cache;
  std::shared_ptr<LocalProxyClient> first;
  for (std::uint64_t timeout = 1; timeout <= 16; ++timeout) {
    auto client = local_proxy_client(0, timeout, std::nullopt, cache);
    ASSERT_TRUE(client.has_value());
    if (timeout == 1) first = *client;
  }
  EXPECT_EQ(cache.size(), 16u);
  ASSERT_TRUE(local_proxy_client(0, 17, std::nullopt, cache).has_value());
  EXPECT_EQ(cache.size(), 1u);
  // The first key was dropped: asking again builds a new client.
  EXPECT_NE(*local_proxy_client(0, 1, std::nullopt, cache), first);
}

TEST(LocalProxyClient, ConcurrentFirstCallsEndWithOneClient) {
  LocalProxyClientCache cache;
  std::shared_ptr<LocalProxyClient> a;
  std::shared_ptr<LocalProxyClient> b;
  std::thread one([&] { a = *local_proxy_client(7890, 5, std::nullopt, cache); });
  std::thread two([&] { b = *local_proxy_client(7890, 5, std::nullopt, cache); });
  one.join();
  two.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(LocalProxyClient, PortGoesThroughTheLocalProxy) {
  testing::HttpServer server;
  testing::HttpProxy proxy;
  server.answer("GET", "/ip", testing::Answer::text(200, "1.2.3.4"));
  LocalProxyClientCache cache;
  auto client = local_proxy_client(proxy.port(), 5, std::nullopt, cache);
  ASSERT_TRUE(client.has_value());
  auto response = (*client)->send(get(server.url("/ip")));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "1.2.3.4");
  EXPECT_EQ(proxy.request_lines(),
            std::vector<std::string>{"GET " + server.url("/ip") + " HTTP/1.1"});
}

TEST(LocalProxyClient, PortZeroIgnoresProxyVariables) {
  testing::HttpServer server;
  testing::HttpProxy proxy;
  server.answer("GET", "/ip", testing::Answer::text(200, "direct"));
  testing::EnvGuard http_proxy("http_proxy", proxy.url());
  testing::EnvGuard all_proxy("ALL_PROXY", proxy.url());
  LocalProxyClientCache cache;
  auto client = local_proxy_client(0, 5, 2, cache);
  ASSERT_TRUE(client.has_value());
  EXPECT_FALSE((*client)->proxy().has_value());
  auto response = (*client)->send(get(server.url("/ip")));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "direct");
  EXPECT_TRUE(proxy.request_lines().empty());
}

}  // namespace
}  // namespace quelt::resilience
