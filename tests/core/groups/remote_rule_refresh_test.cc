/*
 * Drives refresh_remote_rules against a local HTTP server and a core with manual clocks, then
 * checks the remote rule snapshot, the on-disk cache and the summary log line. Operator sources go
 * into the core's cached_clash_rules, user entries go into a saved RemoteRuleStore, and cached
 * bodies go into a RemoteRuleCache saved before the refresh, so each test arranges these before it
 * calls refresh. The manual clock sets cache ages exactly, and the age decides whether a cached
 * template is reused or fetched again. The server's request counts build up over the whole test,
 * so later checks compare against running totals.
 */
#include "core/groups/remote_rule_refresh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/groups/remote_rule_cache.h"
#include "core/groups/remote_rule_clock.h"
#include "core/groups/remote_rule_store.h"
#include "foundation/process_slots.h"
#include "rules/remote_rule_state.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class RemoteRuleRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manual clocks are installed into the core's options at creation, so the core and
    // cache_body read the same clock.
    core_ = env_.create([this](CoreOptions& options) { clocks_.install(options); });
    ASSERT_TRUE(core_);
  }
  // The snapshot is set and read through free functions, not through the core, so it is cleared
  // after each test to keep one test's snapshot out of the next.
  void TearDown() override { rules::clear_remote_rule_snapshot(); }

  std::filesystem::path root() const { return env_.data_dir(); }

  void set_operator_sources(std::vector<ClashRulesSource> sources) {
    *lock_recover(core_->cached_clash_rules, "cached_clash_rules") = std::move(sources);
  }
  // A cached body fetched `age` before the refresh.
  void cache_body(RemoteRuleCache& cache, const std::string& url, std::chrono::milliseconds age,
                  std::string body) {
    // The subtraction is unsigned, so age must not exceed the clock's current reading. With
    // wall_ms() at 600000 and an age of 30 s, fetched_ms is 570000.
    cache.docs[url] = {.fetched_ms = clocks_.wall_ms() - static_cast<std::uint64_t>(age.count()),
                       .body = std::move(body)};
  }
  std::size_t requests_of(std::string_view path) const {
    std::size_t n = 0;
    // Counts exact path matches over every request the server has seen since the test began, so
    // the total grows across refreshes.
    for (const auto& request : server_.requests()) n += request.path == path ? 1 : 0;
    return n;
  }

  core_testing::TestCoreEnv env_;
  core_testing::ManualClocks clocks_;
  CoreHandle core_;
  testing::HttpServer server_;
};

TEST_F(RemoteRuleRefreshTest, NoSourcesClearTheSnapshotAndLeaveTheCacheAlone) {
  // The snapshot is pre-filled so that clearing it can be observed.
  rules::set_remote_rule_snapshot({rules::RemoteRuleSnapshotEntry{.body = "x"}},
                                  rules::RemoteRuleMode::ReplaceAll);
  testing::write_text_file(root() / kRemoteRuleCacheFileName, "kept as it is");
  testing::LogCapture log;
  refresh_remote_rules(*core_);

  EXPECT_EQ(current_remote_rule_snapshot(), rules::RemoteRuleSnapshot{});
  // The file still holds its text, so a refresh with no sources neither rewrites nor deletes the
  // cache.
  EXPECT_EQ(testing::read_text_file(root() / kRemoteRuleCacheFileName), "kept as it is");
  EXPECT_TRUE(
      log.contains("[RemoteRules] 未配置 OSS clashRulesUrls，也无用户远程规则条目，快照清空"));
  // The completion summary is absent, so the no-source path ends before the summary is logged.
  EXPECT_FALSE(log.contains("[RemoteRules] 快照刷新完成"));
}

TEST_F(RemoteRuleRefreshTest, FirstRefreshForcesOnlyTemplatesCachedOverAMinuteAgo) {
  server_.answer("GET", "/young.yaml",
                 testing::Answer::text(200, "rules:\n- DOMAIN,y2.test,PROXY\n"));
  server_.answer("GET", "/old.yaml",
                 testing::Answer::text(200, "rules:\n- DOMAIN,o2.test,PROXY\n"));
  server_.answer("GET", "/down.yaml", testing::Answer::text(503, "busy"));
  // The old URL has surrounding spaces yet still matches its cache key, so URLs are trimmed before
  // lookup. Its low priority puts its rules after the others in the merged body.
  set_operator_sources({{.url = server_.url("/young.yaml")},
                        {.url = " " + server_.url("/old.yaml") + " ", .priority = "low"},
                        {.url = server_.url("/down.yaml")}});
  RemoteRuleCache cache;
  // 30 s is under one minute, so young.yaml is served from cache (cache_hit=1) and never
  // requested.
  cache_body(cache, server_.url("/young.yaml"), seconds(30), "rules:\n- DOMAIN,y1.test,PROXY\n");
  cache_body(cache, server_.url("/old.yaml"), minutes(2), "rules:\n- DOMAIN,o1.test,PROXY\n");
  // down.yaml is old enough to be forced, but its fetch answers 503, so the two-minute-old body is
  // used instead and counted as stale.
  cache_body(cache, server_.url("/down.yaml"), minutes(2), "rules:\n- DOMAIN,d1.test,PROXY\n");
  // gone.yaml is not a current source; it shows that saving the cache drops it.
  cache_body(cache, server_.url("/gone.yaml"), minutes(2), "rules: []\n");
  ASSERT_TRUE(save_remote_rule_cache(root(), cache));
  testing::LogCapture log;

  refresh_remote_rules(*core_);
  EXPECT_EQ(requests_of("/young.yaml"), 0u);
  EXPECT_EQ(requests_of("/old.yaml"), 1u);
  EXPECT_EQ(requests_of("/down.yaml"), 1u);
  // The forced first-refresh fetches log a 6 s timeout, and no 15 s timeout appears in this run.
  EXPECT_TRUE(log.contains("timeout=6s"));
  EXPECT_FALSE(log.contains("timeout=15s"));
  const rules::RemoteRuleSnapshot snapshot = current_remote_rule_snapshot();
  ASSERT_EQ(snapshot.entries.size(), 1u);
  // All three operator sources merge into one entry whose body is a JSON rules list: young and
  // down in source order, then old.yaml's fresh rule last because of its low priority.
  EXPECT_EQ(snapshot.entries[0].body,
            R"({"rules":["DOMAIN,y1.test,PROXY","DOMAIN,d1.test,PROXY","DOMAIN,o2.test,PROXY"]})");
  EXPECT_TRUE(
      log.contains("[RemoteRules] 快照刷新完成 oss_sources=3 oss_rules=3 entries=0 "
                   "cache_hit=1 fetched=1 stale=1 failed=0 strategy=merge"));
  // The cache keeps the current sources only, the new body among them.
  const RemoteRuleCache saved = load_remote_rule_cache(root());
  EXPECT_FALSE(saved.docs.contains(server_.url("/gone.yaml")));
  EXPECT_EQ(saved.docs.at(server_.url("/old.yaml")).body, "rules:\n- DOMAIN,o2.test,PROXY\n");

  // Downloaded once in this process: no longer forced. The failed one is.
  refresh_remote_rules(*core_);
  EXPECT_EQ(requests_of("/old.yaml"), 1u);
  EXPECT_EQ(requests_of("/down.yaml"), 2u);
}

TEST_F(RemoteRuleRefreshTest, UserEntriesBecomeEntriesInStoredOrder) {
  server_.answer("GET", "/op.yaml", testing::Answer::text(200, "rules:\n- DOMAIN,op.test,PROXY\n"));
  server_.answer("GET", "/list.txt", testing::Answer::text(200, "DOMAIN,l.test\n"));
  server_.answer("GET", "/plain.txt", testing::Answer::text(200, "DOMAIN,p.test\n"));
  server_.answer("GET", "/missing.txt", testing::Answer::text(404, ""));
  set_operator_sources({{.url = server_.url("/op.yaml")}});
  RemoteRuleStore store;
  store.strategy = "replaceAll";
  // Entries keep their stored order. The first repeats the operator URL with a leading space, yet
  // op.yaml is requested only once and the entry carries the remote template rather than a body.
  store.entries = {
      {.id = "same-as-operator", .url = " " + server_.url("/op.yaml")},
      {.id = "set", .url = server_.url("/sets/geosite-cn.mrs?raw=1"), .behavior = " ipcidr "},
      {.id = "list",
       .url = server_.url("/list.txt"),
       .outbound = "reject",
       .strategy = " REPLACEALL ",
       .behavior = "IPCIDR"},
      {.id = "missing", .url = server_.url("/missing.txt")},
      {.id = "plain", .url = server_.url("/plain.txt"), .outbound = "nonsense", .strategy = " "},
  };
  ASSERT_TRUE(save_remote_rule_store(root(), store));
  testing::LogCapture log;

  refresh_remote_rules(*core_);
  EXPECT_EQ(requests_of("/op.yaml"), 1u);
  // The .mrs entry becomes a rule-set reference and is never downloaded.
  EXPECT_EQ(requests_of("/sets/geosite-cn.mrs"), 0u);
  const rules::RemoteRuleSnapshot snapshot = current_remote_rule_snapshot();
  EXPECT_EQ(snapshot.strategy, rules::RemoteRuleMode::ReplaceAll);
  ASSERT_EQ(snapshot.entries.size(), 4u);
  EXPECT_TRUE(snapshot.entries[0].remote_template.has_value());
  // The padded lowercase behavior is trimmed and matched to IpCidr, and the name comes from the
  // URL's last segment without its suffix and query.
  EXPECT_EQ(snapshot.entries[1],
            (rules::RemoteRuleSnapshotEntry{
                .rule_set = rules::RuleSetSource{.url = server_.url("/sets/geosite-cn.mrs?raw=1"),
                                                 .name = "geosite-cn",
                                                 .behavior = rules::RuleSetBehavior::IpCidr}}));
  // reject maps to RuleAction::Reject and the padded upper-case strategy maps to ReplaceAll. The
  // IPCIDR behavior has no effect on a body entry.
  EXPECT_EQ(snapshot.entries[2],
            (rules::RemoteRuleSnapshotEntry{.body = "DOMAIN,l.test\n",
                                            .action = rules::RuleAction::Reject,
                                            .mode = rules::RemoteRuleMode::ReplaceAll}));
  // missing.txt answered 404 and left no entry, so plain.txt comes fourth. Its unknown outbound
  // leaves the default action, and its blank strategy gives no mode.
  EXPECT_EQ(snapshot.entries[3],
            (rules::RemoteRuleSnapshotEntry{.body = "DOMAIN,p.test\n", .mode = std::nullopt}));
  // entries=5 counts every stored entry, the failed one included. fetched=3 with failed=1 matches
  // the three successful downloads and the 404.
  EXPECT_TRUE(log.contains("entries=5 cache_hit=0 fetched=3 stale=0 failed=1 strategy=replaceAll"));
}

// A usable name wins, with spaces turned into hyphens. Otherwise the URL's last path segment is
// used without query, fragment and .mrs suffix. Dots become hyphens and edge hyphens are dropped,
// so --A_b.c-- gives A_b-c. A name with nothing usable (only non-ASCII letters) or a URL ending in
// a slash falls back to remote-ruleset, not to the URL's segment.
TEST(RemoteRuleSetName, ComesFromTheNameElseTheUrlsLastSegment) {
  const struct {
    std::string_view name;
    std::string_view url;
    std::string_view expected;
  } rows[] = {
      {"My Rules", "https://h.test/anything", "My-Rules"},
      {"", "https://h.test/sets/geosite-cn.mrs?raw=1", "geosite-cn"},
      {"", "https://h.test/lists/", "remote-ruleset"},
      {"", "https://h.test/a.MRS.mrs#frag", "a"},
      {"", "https://h.test/a.mrs.MRS", "a-mrs"},
      {" 规则 ", "https://h.test/x", "remote-ruleset"},
      {"--A_b.c--", "", "A_b-c"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(remote_rule_set_name(row.name, row.url), row.expected);
  }
}

}  // namespace
}  // namespace quelt
