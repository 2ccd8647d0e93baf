#include "core/groups/group_selection_replay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/groups/group_state_fixture.h"
#include "core/groups/manual_clock.h"
#include "core/groups/proxy_group_snapshot.h"
#include "support/dead_port.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt::core_testing {
namespace {

using namespace std::chrono_literals;

// Setting this reason trips the process-wide remote-rule breaker, and the fixture resets it in
// TearDown.
constexpr std::string_view kBreakerReason = "ui_rrule_reason_engine_reject";

// The paths of the PUT requests the server saw, in arrival order.
std::vector<std::string> put_paths(const testing::HttpServer& api) {
  std::vector<std::string> paths;
  for (const testing::RecordedRequest& request : api.requests()) {
    if (request.method == "PUT") paths.push_back(request.path);
  }
  return paths;
}

TEST_F(GroupStateTest, ReplayMovesAnOldMainGroupNameAndDropsVanishedGroups) {
  auto engine = start_stand_in();
  ASSERT_TRUE(engine);
  CoreHandle core = core_on_port(stand_in_port_);
  write_store({{"PROXY", "n2"}, {"Gone", "n1"}, {"backup", "n1"}});
  testing::LogCapture log;

  auto applied = replay_group_selections(*core);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(*applied, 2u);
  EXPECT_EQ(stored(), (GroupSelections{{"backup", "n1"}, {"🚀 节点选择", "n2"}}));
  const auto summary = log.find("代理组 selection replay 完成");
  ASSERT_EQ(summary.size(), 1u);
  // Of three entries, two are applied and Gone counts as missing, with no timeout.
  EXPECT_EQ(testing::LogCapture::render_line(summary[0]),
            "INFO proxy_ffi::quelt_core::proxy_groups: [ProxyGroup] 代理组 selection replay 完成 "
            "applied=2 skipped_missing=1 skipped_stale=0 total=3 hit_timeout=false");
  // Asks the engine itself, confirming the replay reached it.
  const auto [status, body] = control_get(stand_in_port_, "/proxies/backup");
  EXPECT_EQ(json::parse(body)->value("now", ""), "n1");
}

TEST_F(GroupStateTest, ReplayKeepsUnknownGroupsWhileTheBreakerIsTripped) {
  auto engine = start_stand_in();
  ASSERT_TRUE(engine);
  CoreHandle core = core_on_port(stand_in_port_);
  // Neither entry can be applied. With the breaker tripped, both stay in the store untouched.
  write_store({{"Gone", "n1"}, {"auto", "nobody"}});
  set_breaker_reason(std::string(kBreakerReason));

  auto applied = replay_group_selections(*core);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(*applied, 0u);
  EXPECT_EQ(stored(), (GroupSelections{{"Gone", "n1"}, {"auto", "nobody"}}));
}

TEST_F(GroupStateTest, ReplayStopsWhenItsBudgetIsSpentAndKeepsTheRest) {
  testing::HttpServer api;
  api.answer("PUT", "/proxies/a", testing::Answer::text(404, "{}"));
  api.answer("PUT", "/proxies/b", testing::Answer::text(404, "{}"));
  // Every reading of the clock is one second later than the one before.
  ManualClock clock(1s);
  CoreHandle core = core_on_port(api.port(), [&](CoreOptions& options) {
    options.engine_clocks.monotonic_now = clock.reader();
    // With each clock reading one second later, a 2.5 s budget is spent after a and b are tried.
    // Both answer 404, and c and d are never sent.
    options.proxy_groups.replay_budget = 2500ms;
  });
  write_store({{"a", "x"}, {"b", "x"}, {"c", "x"}, {"d", "x"}});
  testing::LogCapture log;

  auto applied = replay_group_selections(*core);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(*applied, 0u);
  EXPECT_EQ(put_paths(api), (std::vector<std::string>{"/proxies/a", "/proxies/b"}));
  // The refused a and b are dropped, and the untried c and d stay for the next start.
  EXPECT_EQ(stored(), (GroupSelections{{"c", "x"}, {"d", "x"}}));
  EXPECT_TRUE(log.contains("[ProxyGroup] replay 整体超时,剩余条目下次启动再试 (已处理 0)"));
  // Counts: a and b missing, c and d stale, four in all, and the timeout hit.
  EXPECT_TRUE(log.contains("skipped_missing=2 skipped_stale=2 total=4 hit_timeout=true"));
}

TEST_F(GroupStateTest, ReplaySendsEachGroupAsOnePathSegment) {
  testing::HttpServer api;
  // The group name is percent-encoded as one path segment, its slash and space included.
  api.answer("PUT", "/proxies/a%2Fb%20c", testing::Answer::text(204, ""));
  CoreHandle core = core_on_port(api.port());
  write_store({{"a/b c", "n 1"}});

  EXPECT_EQ(replay_group_selections(*core), 1u);
  const auto requests = api.requests();
  ASSERT_EQ(put_paths(api), std::vector<std::string>{"/proxies/a%2Fb%20c"});
  // The member goes in a JSON body, keeping its space as is.
  EXPECT_EQ(requests.back().body, R"({"name":"n 1"})");
  EXPECT_EQ(requests.back().header("Content-Type"), "application/json");
}

TEST_F(GroupStateTest, ReplayOfAnEmptyStoreSendsNothing) {
  testing::HttpServer api;
  CoreHandle core = core_on_port(api.port());
  // An empty store applies nothing and sends no request at all.
  EXPECT_EQ(replay_group_selections(*core), 0u);
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(GroupStateTest, CleanupDropsChoicesTheGroupListNoLongerOffers) {
  auto engine = start_stand_in();
  ASSERT_TRUE(engine);
  CoreHandle core = core_on_port(stand_in_port_);
  const GroupSelections saved = {
      {"PROXY", "n2"}, {"proxy", "ghost"}, {"auto", "n1"}, {"backup", "n9"}, {"Gone", "n1"}};
  struct Row {
    const char* label;
    bool breaker;
    GroupSelections kept;
  };
  // With the breaker off, proxy→ghost, backup→n9 and Gone are dropped, while PROXY→n2 and auto→n1
  // stay. With it tripped, the unknown group Gone is kept as well.
  const std::vector<Row> rows = {
      {"breaker off", false, {{"PROXY", "n2"}, {"auto", "n1"}}},
      {"breaker tripped", true, {{"Gone", "n1"}, {"PROXY", "n2"}, {"auto", "n1"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    set_breaker_reason(row.breaker ? std::string(kBreakerReason) : std::string());
    write_store(saved);
    auto dropped = cleanup_group_selections(*core);
    ASSERT_TRUE(dropped.has_value());
    // Dropped count is saved minus kept: 5−2=3 with the breaker off, 5−3=2 when tripped.
    EXPECT_EQ(*dropped, saved.size() - row.kept.size());
    EXPECT_EQ(stored(), row.kept);
  }
}

TEST_F(GroupStateTest, CleanupLeavesTheStoreAloneWithoutAnyGroupList) {
  const testing::DeadPort nothing_listens;
  CoreHandle core = core_on_port(nothing_listens.port());
  write_store({{"Gone", "n1"}});
  // Nothing listens, so no group list can be read. Cleanup reports 0 and keeps every entry.
  EXPECT_EQ(cleanup_group_selections(*core), 0u);
  EXPECT_EQ(stored(), (GroupSelections{{"Gone", "n1"}}));
}

}  // namespace
}  // namespace quelt::core_testing
