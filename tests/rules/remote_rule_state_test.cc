/*
 * Tests the process-wide remote rule state. A snapshot of fetched entries and a strategy can be
 * set, read, and cleared. The template groups of its entries are collected, and a breaker, once
 * tripped, disables remote rules and calls the first registered reject hook. Because the state is
 * shared across the process, each test sets the snapshot it reads before checking it.
 */
#include "rules/remote_rule_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/process_slots.h"
#include "platform/yaml.h"
#include "rules/yaml_fixture.h"
#include "support/log_capture.h"

namespace quelt::rules {
namespace {

// Builds an entry with a fixed body and a template whose groups are parsed from the given JSON
// texts.
RemoteRuleSnapshotEntry template_entry(std::vector<std::string> groups) {
  RemoteRuleSnapshotEntry entry;
  entry.body = "rules: []";
  entry.remote_template.emplace();
  for (const std::string& group : groups) entry.remote_template->groups.push_back(ordered(group));
  return entry;
}

std::vector<std::string> dumped(const std::vector<json::OrderedValue>& values) {
  std::vector<std::string> texts;
  for (const json::OrderedValue& value : values) texts.push_back(json::dump(value));
  return texts;
}

// Groups are collected across entries in order, and an entry without a template adds nothing. The
// first group of each name wins, so the url-test Media is dropped. The same holds for unnamed
// groups: {"type":"b"} is dropped after {"type":"a"}. The non-object 7 is skipped.
TEST(SnapshotTemplateGroups, FirstGroupOfEachNameWins) {
  RemoteRuleSnapshot snapshot;
  snapshot.entries.push_back(
      template_entry({R"({"name":"Media","type":"select"})", R"({"type":"a"})"}));
  snapshot.entries.push_back(RemoteRuleSnapshotEntry{});
  snapshot.entries.push_back(template_entry(
      {R"({"name":"Media","type":"url-test"})", R"({"type":"b"})", "7", R"({"name":"Ads"})"}));
  EXPECT_EQ(dumped(snapshot_template_groups(snapshot)),
            (std::vector<std::string>{R"({"name":"Media","type":"select"})", R"({"type":"a"})",
                                      R"({"name":"Ads"})"}));
}

TEST(ClearRemoteRuleSnapshot, EmptiesToMergeAndLogsOnlyWhatWasDropped) {
  testing::LogCapture log;
  // Two entries are set so the clear has something to report.
  set_remote_rule_snapshot({template_entry({}), template_entry({})}, RemoteRuleMode::ReplaceAll);
  clear_remote_rule_snapshot();
  // Clearing leaves the default snapshot, which has no entries and the merge strategy.
  EXPECT_EQ(current_remote_rule_snapshot(), RemoteRuleSnapshot{});
  // A second clear drops nothing, so it must log nothing; exactly one clear line is expected.
  clear_remote_rule_snapshot();
  const auto cleared = log.find("[RemoteRule] 快照已清空");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_TRUE(log.contains("[RemoteRule] 快照已清空 prev=2"));
}

// The breaker and the hook are process-wide and never reset, so their whole
// life is one test.
TEST(RemoteRuleBreaker, TripsOnceForTheProcessAndCallsTheFirstHook) {
  testing::LogCapture log;
  // Even an empty entry list is stored, together with its strategy.
  set_remote_rule_snapshot({}, RemoteRuleMode::ReplaceAll);
  EXPECT_TRUE(current_remote_rule_snapshot().entries.empty());
  EXPECT_EQ(current_remote_rule_snapshot().strategy, RemoteRuleMode::ReplaceAll);

  set_remote_rule_snapshot({template_entry({R"({"name":"Media"})"})}, RemoteRuleMode::Merge);
  EXPECT_EQ(dumped(remote_snapshot_template_groups()),
            std::vector<std::string>{R"({"name":"Media"})"});
  EXPECT_EQ(remote_rule_disabled_reason(), "");

  // Before any hook: only the reason and the log line.
  trip_remote_rule_breaker();
  EXPECT_EQ(remote_rule_disabled_reason(), "ui_rrule_reason_engine_reject");
  // Once tripped, no template groups are offered, yet the snapshot entries themselves remain.
  EXPECT_TRUE(remote_snapshot_template_groups().empty());
  EXPECT_EQ(current_remote_rule_snapshot().entries.size(), 1u);

  // The hook outlives the test: it owns what it records.
  auto first_calls = std::make_shared<std::vector<std::optional<std::string>>>();
  auto second_calls = std::make_shared<int>(0);
  // Only the first hook registered is kept; the second is ignored, so it is never called.
  set_remote_rule_reject_hook([first_calls](std::optional<std::string> reason) {
    first_calls->push_back(std::move(reason));
  });
  set_remote_rule_reject_hook([second_calls](std::optional<std::string>) { ++*second_calls; });
  // The second trip logs again with the same reason and calls the first hook once.
  trip_remote_rule_breaker();
  EXPECT_EQ(*first_calls,
            (std::vector<std::optional<std::string>>{"ui_rrule_reason_engine_reject"}));
  EXPECT_EQ(*second_calls, 0);
  EXPECT_EQ(remote_rule_disabled_reason(), "ui_rrule_reason_engine_reject");

  // One update line per set, one error line per trip; no line is expected for registering hooks.
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "INFO proxy_config::remote_rule: [RemoteRule] 快照已更新 docs=0 strategy=replaceAll",
          "INFO proxy_config::remote_rule: [RemoteRule] 快照已更新 docs=1 strategy=merge",
          "ERROR proxy_config::remote_rule: [RemoteRule] 已熔断：本次不再并入远程规则 "
          "reason=ui_rrule_reason_engine_reject",
          "ERROR proxy_config::remote_rule: [RemoteRule] 已熔断：本次不再并入远程规则 "
          "reason=ui_rrule_reason_engine_reject"}));
}

}  // namespace
}  // namespace quelt::rules
