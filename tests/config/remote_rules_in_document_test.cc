/*
 * Tests how remote rule snapshot entries are merged into the document built by `generate`. Each
 * test first stores entries through `rules::set_remote_rule_snapshot`, and that call must come
 * before `generate` reads the snapshot. The tests cover rule-set providers, plain rule lists,
 * template bodies with their own proxy groups and target maps, the breaker slot, and `ReplaceAll`
 * mode. Results are checked through the output document (rule order, provider names, group lists),
 * through log lines captured by `LogCapture`, and through `label_groups_pruned()`.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "config/mihomo_generator.h"
#include "generator_fixture.h"
#include "support/log_capture.h"

namespace quelt::config {
namespace {

using namespace testing_support;

// Builds an entry that carries only a body, with no rule-set source and no template, so the
// generator has to recognise the body by its content.
rules::RemoteRuleSnapshotEntry plain_entry(std::string body) {
  rules::RemoteRuleSnapshotEntry entry;
  entry.body = std::move(body);
  return entry;
}

// Builds an entry that carries a template as well as its body. Compared with a plain entry, a
// template entry keeps its own MATCH rule, brings its own groups to instantiate, and supplies a
// map of label group names to policies.
rules::RemoteRuleSnapshotEntry template_entry(
    std::string body, std::vector<json::OrderedValue> groups,
    std::map<std::string, std::string, std::less<>> targets) {
  rules::RemoteRuleSnapshotEntry entry;
  entry.body = std::move(body);
  entry.remote_template = rules::RemoteTemplate{std::move(groups), std::move(targets)};
  return entry;
}

// Returns the names of the proxy groups in document order, so tests can check where a group sits
// as well as whether it is there.
std::vector<std::string> group_names(const json::Value& doc) {
  return names_of(doc["proxy-groups"]);
}

// Two rule-set entries ask for the same provider name "N". The first keeps "N" and the second is
// renamed "N-2". Both RULE-SET lines then sit next to each other, directly after the ip.gs rule,
// and MATCH,PROXY stays last.
TEST_F(Generator, RemoteRuleSetsGetUniqueProviderNames) {
  rules::RemoteRuleSnapshotEntry first;
  first.rule_set =
      rules::RuleSetSource{"https://r.example/a.mrs", "N", rules::RuleSetBehavior::IpCidr};
  first.action = rules::RuleAction::Direct;
  rules::RemoteRuleSnapshotEntry second;
  second.rule_set =
      rules::RuleSetSource{"https://r.example/b.mrs", "N", rules::RuleSetBehavior::Domain};
  second.action = rules::RuleAction::Reject;
  rules::set_remote_rule_snapshot({first, second}, rules::RemoteRuleMode::Merge);

  const json::Value doc = generate({ss("a")}, GenerateOptions{});
  // The full provider object is checked only for the first entry; for the renamed one, the
  // behavior field alone shows which source ended up under "N-2".
  EXPECT_EQ(doc["rule-providers"]["N"],
            json::Value::parse(R"({"behavior":"ipcidr","format":"mrs","interval":86400,
                "type":"http","url":"https://r.example/a.mrs"})"));
  EXPECT_EQ(doc["rule-providers"]["N-2"]["behavior"], "domain");
  const json::Value& rules = doc["rules"];
  const auto at = std::find(rules.begin(), rules.end(), "RULE-SET,N,DIRECT");
  // The ASSERT stops the test before `at + 1` and `at - 1` are dereferenced if the rule is
  // missing.
  ASSERT_NE(at, rules.end());
  EXPECT_EQ(*(at + 1), "RULE-SET,N-2,REJECT");
  EXPECT_EQ(*(at - 1), "DOMAIN-SUFFIX,ip.gs,PROXY");
  EXPECT_EQ(rules.back(), "MATCH,PROXY");
}

// Two entries with empty bodies are neither a config nor a rule list, so the warning counts
// invalid=2. The summary line is still logged exactly once, and no MATCH cut happens because no
// rules were merged.
TEST_F(Generator, UnrecognisedRemoteSourcesMergeNothing) {
  testing::LogCapture logs;
  rules::RemoteRuleSnapshotEntry junk;
  junk.body = "";
  rules::set_remote_rule_snapshot({junk, junk}, rules::RemoteRuleMode::Merge);
  (void)generate({ss("a")}, GenerateOptions{});
  const auto summary = logs.find("[RemoteRule] 远程配置已并入生成结果");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_TRUE(logs.contains(
      "[RemoteRule] 部分远程源无法识别，本次未并入（既非配置也非规则列表） invalid=2"));
  EXPECT_FALSE(logs.contains("已截掉首个 MATCH 之后的死规则"));
}

TEST_F(Generator, BreakerSkipsTheMerge) {
  testing::LogCapture logs;
  rules::RemoteRuleSnapshotEntry first;
  first.rule_set =
      rules::RuleSetSource{"https://r.example/a.mrs", "N", rules::RuleSetBehavior::Domain};
  rules::set_remote_rule_snapshot({first}, rules::RemoteRuleMode::Merge);
  *lock_recover(remote_rule_disabled_slot(), kRemoteRuleDisabledLockName) = "tripped";
  const json::Value doc = generate({ss("a")}, GenerateOptions{});
  EXPECT_FALSE(doc["rule-providers"].contains("N"));
  EXPECT_TRUE(logs.contains("[RemoteRule] 处于熔断状态，本次不并入远程规则 reason=tripped"));
  EXPECT_TRUE(logs.find("[RemoteRule] 远程配置已并入生成结果").empty());
}

// A plain rule list goes directly after the ip.gs rule, and the built-in MATCH,PROXY stays last.
TEST_F(Generator, MergedListRulesGoBehindTheIpEchoRules) {
  rules::RemoteRuleSnapshotEntry list;
  list.body = "DOMAIN,a.example,DIRECT\n";
  rules::set_remote_rule_snapshot({list}, rules::RemoteRuleMode::Merge);
  const json::Value doc = generate({ss("a")}, GenerateOptions{});
  const json::Value& rules = doc["rules"];
  const auto at = std::find(rules.begin(), rules.end(), "DOMAIN,a.example,DIRECT");
  ASSERT_NE(at, rules.end());
  EXPECT_EQ(*(at - 1), "DOMAIN-SUFFIX,ip.gs,PROXY");
  EXPECT_EQ(rules.back(), "MATCH,PROXY");
  // Label groups that rules still name stay.
  EXPECT_GT(doc["proxy-groups"].size(), 2u);
  EXPECT_FALSE(label_groups_pruned());
}

// Builds a minimal select group as ordered JSON: a name, the type and its member list.
json::OrderedValue select_of(std::string name, std::vector<std::string> members) {
  json::OrderedValue group = json::OrderedValue::object();
  group["name"] = std::move(name);
  group["type"] = "select";
  group["proxies"] = members;
  return group;
}

// Of the three template groups, "PROXY" is skipped as a reserved name. "🎬 Streaming" is named by a
// template rule, so it is placed just before GLOBAL. "🧭 Unused" is instantiated but then dropped
// because no rule names it. Both steps are logged.
TEST_F(Generator, TemplateGroupsComeBeforeGlobalAndGoWhenNoRuleNamesThem) {
  testing::LogCapture logs;
  const std::vector<json::OrderedValue> groups = {select_of("🎬 Streaming", {"PROXY", "DIRECT"}),
                                                  select_of("🧭 Unused", {"DIRECT"}),
                                                  select_of("PROXY", {"DIRECT"})};
  rules::set_remote_rule_snapshot(
      {template_entry("rules:\n  - DOMAIN-SUFFIX,stream.example,🎬 Streaming\n", groups, {})},
      rules::RemoteRuleMode::Merge);
  const json::Value doc = generate({ss("a")}, GenerateOptions{});
  const std::vector<std::string> names = group_names(doc);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[names.size() - 2], "🎬 Streaming");
  EXPECT_EQ(names.back(), "GLOBAL");
  EXPECT_EQ(std::ranges::count(names, "🧭 Unused"), 0);
  EXPECT_NE(std::ranges::find(doc["rules"], "DOMAIN-SUFFIX,stream.example,🎬 Streaming"),
            doc["rules"].end());
  EXPECT_TRUE(logs.contains(
      R"x([MihomoGenerator] OSS 模板策略组已实例化 kept=["🎬 Streaming", "🧭 Unused"] skipped=["PROXY(reserved_name)"])x"));
  // The kept= count in the drop log must equal the final number of groups, so it is formatted from
  // `names.size()`.
  EXPECT_TRUE(logs.contains(fmt::format(
      R"([MihomoGenerator] 无规则指向的 OSS 模板策略组已移除 dropped=["🧭 Unused"] kept={})",
      names.size())));
  EXPECT_FALSE(label_groups_pruned());
}

// An empty template body merges no rules. The unreferenced template group is still removed, but
// the built-in label group "🤖 AI 服务" stays and nothing is marked as pruned.
TEST_F(Generator, UnreachedGroupsGoOnlyAsFarAsTheMergeAllows) {
  // Nothing merged: the label groups stay although the template group goes.
  rules::set_remote_rule_snapshot({template_entry("", {select_of("🧭 Unused", {"DIRECT"})}, {})},
                                  rules::RemoteRuleMode::Merge);
  const json::Value unmerged = generate({ss("a")}, GenerateOptions{});
  EXPECT_EQ(std::ranges::count(group_names(unmerged), "🧭 Unused"), 0);
  EXPECT_EQ(std::ranges::count(group_names(unmerged), "🤖 AI 服务"), 1);
  EXPECT_FALSE(label_groups_pruned());
}

// Both "MATCH,DIRECT" and the "final" spelling count as a first match. Every rule after it,
// including the built-in MATCH,PROXY, is cut, so the template's own match becomes the last rule
// and its domain rule the one before it.
TEST_F(Generator, RulesBehindTheFirstMatchAreCut) {
  struct Row {
    std::string body;
    std::string first_match;
  };
  const std::vector<Row> rows = {
      {"rules:\n  - DOMAIN,a.example,DIRECT\n  - MATCH,DIRECT\n", "MATCH,DIRECT"},
      {"rules:\n  - DOMAIN,a.example,DIRECT\n  - final,DIRECT\n", "final,DIRECT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    testing::LogCapture logs;
    // A template keeps its own MATCH rule where it merges (plain lists lose
    // theirs), so everything behind it is dead.
    rules::set_remote_rule_snapshot({template_entry(row.body, {}, {})},
                                    rules::RemoteRuleMode::Merge);
    const json::Value doc = generate({ss("a")}, GenerateOptions{});
    const json::Value& rules = doc["rules"];
    EXPECT_EQ(rules.back(), row.first_match);
    EXPECT_EQ(*(rules.end() - 2), "DOMAIN,a.example,DIRECT");
    EXPECT_EQ(logs.find("[MihomoGenerator] 已截掉首个 MATCH 之后的死规则").size(), 1u);
    // The label groups only the cut rules named are gone.
    EXPECT_EQ(std::ranges::count(group_names(doc), "🤖 AI 服务"), 0);
    EXPECT_TRUE(label_groups_pruned());
    EXPECT_EQ(logs.find("[MihomoGenerator] 远程规则并入后无规则指向的 label 组已移除").size(), 1u);
  }
}

// In `ReplaceAll` mode the remote rules replace the built-in section, so a built-in rule such as
// RULE-SET,geosite-cn is absent, the remote MATCH,PROXY ends the list, and label groups are
// pruned.
TEST_F(Generator, ReplaceAllTakesOverTheBuiltInRules) {
  testing::LogCapture logs;
  rules::set_remote_rule_snapshot(
      {plain_entry("rules:\n  - DOMAIN,x.example,DIRECT\n  - MATCH,PROXY\n")},
      rules::RemoteRuleMode::ReplaceAll);
  const json::Value doc = generate({ss("a")}, GenerateOptions{});
  const json::Value& rules = doc["rules"];
  EXPECT_NE(std::ranges::find(rules, "DOMAIN,x.example,DIRECT"), rules.end());
  EXPECT_EQ(std::ranges::find(rules, "RULE-SET,geosite-cn,DIRECT"), rules.end());
  EXPECT_EQ(rules.back(), "MATCH,PROXY");
  EXPECT_TRUE(logs.contains(
      "[MihomoGenerator] OSS replace 已接管内置段，广告过滤随之由远程规则决定（与 1.0 同）"));
  EXPECT_TRUE(label_groups_pruned());
}

// A template's target map picks the policy that is put first in a label group's member list. The
// match is case-insensitive ("Direct" becomes DIRECT, moved to the front without being repeated).
// "PROXY" and a group name like "auto" leave the default order. When several entries name the same
// group, the first one wins. A key under a different group name can still reach "📲 Telegram".
TEST_F(Generator, LabelGroupsListTheTemplatePolicyFirst) {
  struct Row {
    std::string name;
    std::vector<std::map<std::string, std::string, std::less<>>> entries;
    std::string group;
    std::vector<std::string> members;
  };
  const std::vector<Row> rows = {
      {"reject",
       {{{"🤖 AI 服务", "reject"}}},
       "🤖 AI 服务",
       {"REJECT", "PROXY", "DIRECT", "a"}},
      {"direct once", {{{"🤖 AI 服务", "Direct"}}}, "🤖 AI 服务", {"DIRECT", "PROXY", "a"}},
      {"not a policy", {{{"🤖 AI 服务", "PROXY"}}}, "🤖 AI 服务", {"PROXY", "DIRECT", "a"}},
      {"group name", {{{"🤖 AI 服务", "auto"}}}, "🤖 AI 服务", {"PROXY", "DIRECT", "a"}},
      {"first entry wins",
       {{{"🤖 AI 服务", "reject"}}, {{"🤖 AI 服务", "direct"}}},
       "🤖 AI 服务",
       {"REJECT", "PROXY", "DIRECT", "a"}},
      {"legacy name",
       {{{"电报消息", "compatible"}}},
       "📲 Telegram",
       {"COMPATIBLE", "PROXY", "DIRECT", "a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<rules::RemoteRuleSnapshotEntry> entries;
    // Each map becomes its own empty-bodied template entry, so the "first entry wins" row really
    // spans two snapshot entries.
    for (const auto& targets : row.entries) entries.push_back(template_entry("", {}, targets));
    rules::set_remote_rule_snapshot(entries, rules::RemoteRuleMode::Merge);
    EXPECT_EQ(group(generate({ss("a")}, GenerateOptions{}), row.group)["proxies"],
              json::Value(row.members));
  }
}

}  // namespace
}  // namespace quelt::config
