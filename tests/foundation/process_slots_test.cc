#include "foundation/process_slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::LogCapture;

// The slots are process-wide: every test starts by replacing what an earlier
// one left.
void reset_hosts() {
  set_engine_extra_hosts({});
  lock_recover(extra_hosts_slot(), kExtraHostsLockName)->resolved.clear();
}

void choose(const std::string& domain, const std::string& address) {
  lock_recover(extra_hosts_slot(), kExtraHostsLockName)->resolved[domain] = address;
}

std::string replaced_line(int prev, int next, int kept) {
  return "INFO proxy_config: [proxy-config] set_engine_extra_hosts 替换 host 映射 prev=" +
         std::to_string(prev) + " new=" + std::to_string(next) +
         " kept_resolved=" + std::to_string(kept);
}

TEST(EngineExtraHosts, NormalizesDomainsAndAddresses) {
  reset_hosts();
  struct Row {
    std::string name;
    ExtraHostsMap input;
    ExtraHostsMap stored;
  };
  const std::vector<Row> rows = {
      {"trims and drops repeats and blanks",
       {{"  campus.example  ", {" 10.0.0.1 ", "10.0.0.1", ""}}},
       {{"campus.example", {"10.0.0.1"}}}},
      {"keeps first-seen order",
       {{"a.example", {"10.0.0.2", "10.0.0.1", " 10.0.0.2"}}},
       {{"a.example", {"10.0.0.2", "10.0.0.1"}}}},
      {"drops blank domains and empty lists",
       {{" \t", {"10.0.0.1"}}, {"b.example", {" ", ""}}, {"c.example", {}}},
       {}},
      {"no case folding", {{"A.Example", {"10.0.0.1"}}}, {{"A.Example", {"10.0.0.1"}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_engine_extra_hosts(row.input);
    EXPECT_EQ(engine_extra_hosts(), row.stored);
  }
}

TEST(EngineExtraHosts, SameContentTwiceLogsOnceAndKeepsChoices) {
  reset_hosts();
  LogCapture capture;
  const ExtraHostsMap hosts = {{"campus.example", {"10.0.0.1", "10.0.0.2"}}};
  EXPECT_TRUE(set_engine_extra_hosts(hosts));
  choose("campus.example", "10.0.0.2");
  EXPECT_FALSE(set_engine_extra_hosts({{" campus.example", {"10.0.0.1 ", "10.0.0.2"}}}));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{replaced_line(0, 1, 0)});
  EXPECT_EQ(engine_resolved_hosts(), (ResolvedHostsMap{{"campus.example", "10.0.0.2"}}));
}

TEST(EngineExtraHosts, ReplacementPrunesOnlyChoicesThatLostTheirCandidate) {
  reset_hosts();
  set_engine_extra_hosts({{"a.example", {"10.0.0.1", "10.0.0.2"}},
                          {"b.example", {"10.0.1.1", "10.0.1.2"}},
                          {"c.example", {"10.0.2.1"}}});
  choose("a.example", "10.0.0.1");
  choose("b.example", "10.0.1.1");
  choose("c.example", "10.0.2.1");
  LogCapture capture;
  // a loses its chosen address, b loses another one, c goes away.
  set_engine_extra_hosts({{"a.example", {"10.0.0.2"}}, {"b.example", {"10.0.1.1"}}});
  EXPECT_EQ(engine_resolved_hosts(), (ResolvedHostsMap{{"b.example", "10.0.1.1"}}));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{replaced_line(3, 2, 1)});
}

TEST(EngineExtraHosts, OrderOnlyChangeCountsAndEmptyInputClearsChoices) {
  reset_hosts();
  set_engine_extra_hosts({{"a.example", {"10.0.0.1", "10.0.0.2"}}});
  choose("a.example", "10.0.0.1");
  LogCapture capture;
  set_engine_extra_hosts({{"a.example", {"10.0.0.2", "10.0.0.1"}}});
  EXPECT_EQ(engine_resolved_hosts(), (ResolvedHostsMap{{"a.example", "10.0.0.1"}}));
  set_engine_extra_hosts({{"  ", {"10.0.0.9"}}});
  EXPECT_TRUE(engine_extra_hosts().empty());
  EXPECT_TRUE(engine_resolved_hosts().empty());
  set_engine_extra_hosts({});  // already empty: nothing happens
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{replaced_line(1, 1, 1), replaced_line(1, 0, 0)}));
}

TEST(PreProxyUrl, LogsOnlyWhenThePublishedValueChanges) {
  publish_pre_proxy_url(std::nullopt);
  LogCapture capture;
  publish_pre_proxy_url("http://127.0.0.1:7891");
  publish_pre_proxy_url("http://127.0.0.1:7891");
  publish_pre_proxy_url(std::nullopt);
  publish_pre_proxy_url(std::nullopt);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "INFO proxy_config::pre_proxy: [PreProxy] 可用地址已发布 available=true",
                "INFO proxy_config::pre_proxy: [PreProxy] 可用地址已发布 available=false",
            }));
  EXPECT_EQ(*pre_proxy_url_slot().lock_plain(), std::nullopt);
}

TEST(RemoteRuleSlots, StartMergeAndEmptyAndHandOutCopies) {
  EXPECT_EQ(current_remote_rule_snapshot(), rules::RemoteRuleSnapshot{});
  EXPECT_EQ(current_remote_rule_snapshot().strategy, rules::RemoteRuleMode::Merge);
  EXPECT_EQ(remote_rule_disabled_reason(), "");
  *lock_recover(remote_rule_disabled_slot(), kRemoteRuleDisabledLockName) =
      "ui_rrule_reason_engine_reject";
  std::string copy = remote_rule_disabled_reason();
  copy.clear();
  EXPECT_EQ(remote_rule_disabled_reason(), "ui_rrule_reason_engine_reject");
  lock_recover(remote_rule_disabled_slot(), kRemoteRuleDisabledLockName)->clear();
}

}  // namespace
}  // namespace quelt
