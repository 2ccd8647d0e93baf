/*
 * Tests fetch_remote_rule_body, which reuses a cached body, downloads a new one, or falls back to
 * the cached body or to nothing. It updates RefreshCounters and the docs map as it goes.
 * ManualClocks drives wall time for cache age and monotonic time for the refresh budget counted
 * from remote_rule_refresh_start. The table runs each case against a fresh HttpServer, then checks
 * the body, the counters, whether a GET was made and with which timeout, and what docs holds
 * afterwards. Other tests check the redacted fallback warning and how parse_simple_get_envelope
 * maps HTTP statuses.
 */
#include "core/groups/remote_rule_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/core_fixture.h"
#include "core/groups/remote_rule_clock.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::string_view kCachedBody = "rules:\n- DOMAIN,old.test,PROXY\n";
constexpr std::string_view kTemplateBody = "rules:\n- DOMAIN,new.test,PROXY\n";
constexpr std::string_view kSingboxBody = R"({"route":{"rules":[]},"outbounds":[]})";

// The clocks are installed before the core is created, so every clock the core reads comes from
// clocks_.
class RemoteRuleFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create([this](CoreOptions& options) { clocks_.install(options); });
    ASSERT_TRUE(core_);
  }

  core_testing::TestCoreEnv env_;
  core_testing::ManualClocks clocks_;
  CoreHandle core_;
};

TEST_F(RemoteRuleFetchTest, ChoosesBetweenCacheDownloadAndFallback) {
  const struct Row {
    std::string_view name;
    // A negative age puts the fetch time ahead of the wall clock.
    std::optional<milliseconds> cached_age = std::nullopt;  // none: nothing cached
    BodyFetchFlags flags = {};
    int status = 200;
    std::string_view served = kTemplateBody;
    // When set, the monotonic clock moves 45 s past the refresh start, which spends the budget: no
    // request is made in those rows.
    bool budget_spent = false;
    // Expected:
    std::optional<std::string_view> body;
    RefreshCounters counters;
    // Forced fetches log a 6s timeout and normal ones 15s. A refused forced fetch still returns
    // the young cached body and counts as stale.
    std::string_view timeout = "";  // in the GET's log line; empty: no request
  } rows[] = {
      {.name = "young body reused",
       .cached_age = hours(6) - minutes(1),
       .body = kCachedBody,
       .counters = {.cache_hit = 1}},
      {.name = "fetch time ahead of the clock reads as age 0",
       .cached_age = -minutes(5),
       .body = kCachedBody,
       .counters = {.cache_hit = 1}},
      {.name = "exactly six hours is stale",
       .cached_age = hours(6),
       .body = kTemplateBody,
       .counters = {.fetched = 1},
       .timeout = "timeout=15s"},
      {.name = "nothing cached",
       .body = kTemplateBody,
       .counters = {.fetched = 1},
       .timeout = "timeout=15s"},
      {.name = "forced over a young body",
       .cached_age = minutes(1),
       .flags = {.force = true},
       .body = kTemplateBody,
       .counters = {.fetched = 1},
       .timeout = "timeout=6s"},
      {.name = "forced and refused: the young body",
       .cached_age = minutes(1),
       .flags = {.force = true},
       .status = 404,
       .served = "gone",
       .body = kCachedBody,
       .counters = {.stale = 1},
       .timeout = "timeout=6s"},
      {.name = "refused, nothing cached",
       .status = 503,
       .served = "busy",
       .body = std::nullopt,
       .counters = {.failed = 1},
       .timeout = "timeout=15s"},
      {.name = "sing-box body where a template is required",
       .cached_age = hours(7),
       .flags = {.require_clash_template = true},
       .served = kSingboxBody,
       .body = kCachedBody,
       .counters = {.stale = 1},
       .timeout = "timeout=15s"},
      {.name = "a plain list is no template either",
       .flags = {.require_clash_template = true},
       .served = "DOMAIN,a.test\n",
       .body = std::nullopt,
       .counters = {.failed = 1},
       .timeout = "timeout=15s"},
      {.name = "spent budget: the old body",
       .cached_age = hours(7),
       .budget_spent = true,
       .body = kCachedBody,
       .counters = {.stale = 1}},
      {.name = "spent budget, nothing cached",
       .budget_spent = true,
       .body = std::nullopt,
       .counters = {.failed = 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from the same wall and monotonic instants and gets its own server.
    clocks_.reset();
    testing::HttpServer server;
    server.answer("GET", "/rules.yaml", testing::Answer::text(row.status, std::string(row.served)));
    const std::string url = server.url("/rules.yaml");
    std::map<std::string, CachedDoc> docs;
    std::optional<CachedDoc> before;
    if (row.cached_age) {
      // For example, an age of 6 h minus 1 min gives fetched_ms = 1'700'000'000'000 - 21'540'000.
      // A negative age adds to the wall time.
      before = CachedDoc{
          .fetched_ms = clocks_.wall_ms() - static_cast<std::uint64_t>(row.cached_age->count()),
          .body = std::string(kCachedBody)};
      docs[url] = *before;
    }
    const RefreshStart start = remote_rule_refresh_start(*core_);
    // The budget is measured from start, so the clock is advanced only after start is taken.
    if (row.budget_spent) clocks_.advance_monotonic(seconds(45));
    RefreshCounters counters;
    testing::LogCapture log;

    const std::optional<std::string> body =
        fetch_remote_rule_body(*core_, docs, url, start, counters, row.flags);

    EXPECT_EQ(body, row.body);
    EXPECT_EQ(counters, row.counters);
    EXPECT_EQ(server.requests().size(), row.timeout.empty() ? 0u : 1u);
    if (!row.timeout.empty()) {
      EXPECT_TRUE(log.contains(row.timeout));
    }
    // Only a successful fetch replaces the entry, stamped with the current wall time. A stale or
    // failed result leaves the earlier entry as it was and inserts nothing where nothing was
    // cached.
    if (row.counters.fetched == 1) {
      EXPECT_EQ(docs[url],
                (CachedDoc{.fetched_ms = clocks_.wall_ms(), .body = std::string(*row.body)}));
    } else if (before) {
      EXPECT_EQ(docs[url], *before);
    } else {
      EXPECT_FALSE(docs.contains(url));
    }
  }
}

// A 404 with no cache gives nullopt and one warning. The warning carries the error code with its
// status parameter and no query token.
TEST_F(RemoteRuleFetchTest, FallbackLinesNameTheRedactedUrlAndTheError) {
  testing::HttpServer server;
  server.answer("GET", "/r", testing::Answer::text(404, ""));
  const std::string url = server.url("/r") + "?token=s3cret";
  std::map<std::string, CachedDoc> docs;
  RefreshCounters counters;
  testing::LogCapture log;
  EXPECT_FALSE(
      fetch_remote_rule_body(*core_, docs, url, remote_rule_refresh_start(*core_), counters, {}));
  const auto warnings = log.find("[RemoteRules] 拉取失败且无缓存，本条远程规则本次不生效");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(log.contains("error=net_http_status[404]"));
  EXPECT_FALSE(log.contains("s3cret"));
}

// A 204 with an empty body is a success returning "". A 404 becomes net_http_status with the
// status as its parameter.
TEST_F(RemoteRuleFetchTest, EnvelopeStatusDecidesTheBody) {
  testing::HttpServer server;
  server.answer("GET", "/empty", testing::Answer::text(204, ""));
  server.answer("GET", "/missing", testing::Answer::text(404, "nope"));
  EXPECT_EQ(parse_simple_get_envelope(*core_, server.url("/empty"), seconds(5)), "");
  const auto missing = parse_simple_get_envelope(*core_, server.url("/missing"), seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CoreError::with_params("net_http_status", {"404"}));
}

}  // namespace
}  // namespace quelt
