/*
 * Tests which custom headers reach subscription requests. A header applies only when its key is
 * non-empty and its scope is exactly "all" or "subscription", compared case-sensitively.
 * subscription_custom_headers keeps the applicable headers from the core's cached list, in stored
 * order, as key/value pairs.
 */
#include "core/session/subscription_custom_headers.h"

#include <gtest/gtest.h>

#include "core/quelt_core.h"
#include "core/core_fixture.h"

namespace quelt {
namespace {

TEST(HeaderScopeApplies, OnlyExactScopesWithAKey) {
  struct Row {
    CustomHeader header;
    bool applies;
  };
  // The rows cover both accepted scopes, their upper-case variants, a panel-only scope, and an
  // empty key under "all".
  const Row rows[] = {
      {{.key = "X-A", .scope = "all", .value = "1"}, true},
      {{.key = "X-A", .scope = "subscription", .value = "1"}, true},
      {{.key = "X-A", .scope = "ALL", .value = "1"}, false},
      {{.key = "X-A", .scope = "Subscription", .value = "1"}, false},
      {{.key = "X-A", .scope = "panel", .value = "1"}, false},
      {{.key = "", .scope = "all", .value = "1"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header.scope + "/" + row.header.key);
    EXPECT_EQ(header_scope_applies(row.header), row.applies);
  }
}

TEST(SubscriptionCustomHeaders, KeepsApplicableHeadersInListOrder) {
  core_testing::TestCoreEnv env;
  CoreHandle core = env.create();
  ASSERT_TRUE(core);
  *lock_recover(core->cached_custom_headers, "cached_custom_headers") = {
      {.key = "X-B", .scope = "all", .value = "b"},
      {.key = "X-Panel", .scope = "panel", .value = "p"},
      {.key = "X-A", .scope = "subscription", .value = "a"},
  };
  // X-Panel drops out, and X-B still precedes X-A as in the cached list.
  EXPECT_EQ(subscription_custom_headers(*core),
            (std::vector<http::HttpHeader>{{"X-B", "b"}, {"X-A", "a"}}));
}

}  // namespace
}  // namespace quelt
