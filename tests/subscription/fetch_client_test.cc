/*
 * Checks FetchClientCache, which hands out shared fetch clients keyed by proxy and timeout.
 * Clients are compared by pointer to tell reuse from a fresh build. The tests also pin the limit
 * of eight entries, past which the cache empties itself before adding, and the proxy texts it
 * refuses without caching anything.
 */
#include "subscription/fetch_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quelt::subscription {
namespace {

using std::chrono::seconds;

TEST(FetchClientCache, ReusesTheClientOfAnEqualKey) {
  FetchClientCache cache;
  auto direct = cache.get(std::nullopt, std::nullopt);
  auto direct_again = cache.get(std::nullopt, seconds(0));
  auto with_timeout = cache.get(std::nullopt, seconds(8));
  auto proxied = cache.get("127.0.0.1:3128", seconds(8));
  ASSERT_TRUE(direct && direct_again && with_timeout && proxied);
  // A missing timeout keys as 0; a missing proxy as the empty text.
  EXPECT_EQ(direct->get(), direct_again->get());
  EXPECT_NE(direct->get(), with_timeout->get());
  EXPECT_NE(with_timeout->get(), proxied->get());
  // A bare host:port proxy is read as http.
  EXPECT_EQ((*proxied)->proxy(), "http://127.0.0.1:3128");
  EXPECT_EQ((*direct)->proxy(), std::nullopt);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(FetchClientCache, EmptiesItselfWhenFullAndKeepsHandedOutClients) {
  FetchClientCache cache;
  std::vector<std::shared_ptr<FetchClient>> first_eight;
  for (int i = 0; i < 8; ++i) {
    auto client = cache.get("socks5://127.0.0.1:" + std::to_string(1080 + i), std::nullopt);
    ASSERT_TRUE(client);
    first_eight.push_back(*client);
  }
  EXPECT_EQ(cache.size(), 8u);

  // This ninth distinct key finds the cache full, so the cache is emptied first and then holds
  // only the new client.
  auto ninth = cache.get("socks5://127.0.0.1:2000", std::nullopt);
  ASSERT_TRUE(ninth);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ((*ninth)->proxy(), "socks5://127.0.0.1:2000");

  // An earlier key builds its client again; the old handle still works.
  auto again = cache.get("socks5://127.0.0.1:1080", std::nullopt);
  ASSERT_TRUE(again);
  // Handed-out shared pointers keep their clients alive after the cache has dropped them, and a
  // rebuilt client is a different object.
  EXPECT_NE(again->get(), first_eight[0].get());
  EXPECT_EQ(first_eight[0]->proxy(), "socks5://127.0.0.1:1080");
  EXPECT_EQ(cache.size(), 2u);
}

TEST(FetchClientCache, RefusesAProxyItCannotReadAndCachesNothing) {
  FetchClientCache cache;
  // An empty text, an unsupported scheme and a scheme with no host all fail.
  for (const char* proxy : {"", "ftp://127.0.0.1:21", "http://"}) {
    SCOPED_TRACE(proxy);
    EXPECT_FALSE(cache.get(std::string(proxy), std::nullopt).has_value());
  }
  EXPECT_EQ(cache.size(), 0u);
  auto socks = cache.get("socks5h://127.0.0.1", std::nullopt);
  ASSERT_TRUE(socks);
  // With no port given, socks5h gets port 1080.
  EXPECT_EQ((*socks)->proxy(), "socks5h://127.0.0.1:1080");
}

}  // namespace
}  // namespace quelt::subscription
