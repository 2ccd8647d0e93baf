/*
 * Checks ClientCache, which hands out one shared client per key, built by a caller-supplied
 * function. When a new key arrives at capacity, the cache clears itself entirely. A failed build,
 * either a null pointer or an unexpected error, goes back to the caller and leaves the cache
 * unchanged.
 */
#include "platform/client_cache.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace quelt {
namespace {

TEST(ClientCache, OneKeyOneClientAndAFullCacheStartsAgain) {
  ClientCache<int, int> cache(2);
  int builds = 0;
  // Each build yields a fresh int holding the build count, so equal pointers mean a cache hit.
  auto build = [&] { return std::make_shared<int>(++builds); };
  const auto first = cache.get(1, build);
  EXPECT_EQ(cache.get(1, build), first);
  EXPECT_EQ(builds, 1);
  (void)cache.get(2, build);
  EXPECT_EQ(cache.size(), 2u);
  // The third key empties the map; the client handed out earlier lives on.
  (void)cache.get(3, build);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(*first, 1);
  EXPECT_NE(cache.get(1, build), first);
}

TEST(ClientCache, AFailedBuildIsHandedBackAndNotStored) {
  ClientCache<int, int> nullable(4);
  EXPECT_EQ(nullable.get(1, [] { return std::shared_ptr<int>(); }), nullptr);
  EXPECT_EQ(nullable.size(), 0u);

  ClientCache<int, int> checked(4);
  using Built = std::expected<std::shared_ptr<int>, std::string>;
  const Built failed = checked.get(1, [] { return Built(std::unexpected("bad proxy")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "bad proxy");
  EXPECT_EQ(checked.size(), 0u);
  const Built built = checked.get(1, [] { return Built(std::make_shared<int>(7)); });
  ASSERT_TRUE(built);
  EXPECT_EQ(**built, 7);
  EXPECT_EQ(checked.size(), 1u);
}

}  // namespace
}  // namespace quelt
