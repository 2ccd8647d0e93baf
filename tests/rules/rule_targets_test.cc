/*
 * Table tests for the rule helpers: the target of one rule line, the targets gathered from a
 * document's rules and sub-rules, the groups those targets reach, the final target behind chains
 * of select groups, and a template group's type and first member. Documents are written inline and
 * read in key order through ordered().
 */
#include "rules/rule_targets.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/yaml.h"
#include "rules/yaml_fixture.h"

namespace quelt::rules {
namespace {

TEST(RuleTargetOf, Table) {
  struct Row {
    std::string rule;
    std::optional<std::string> target;
  };
  // The rows show that the trimmed third field is the target and later fields, such as a resolve
  // flag in either case, are ignored. MATCH takes its second field, and a logical rule skips its
  // parenthesised conditions. An empty target field or an empty line gives nullopt.
  const Row rows[] = {
      {"DOMAIN,a.test,G", "G"},
      {"IP-CIDR,1.0.0.0/8,G,no-resolve", "G"},
      {"IP-CIDR,1.0.0.0/8, G ,NO-RESOLVE", "G"},
      {"SRC-IP-CIDR,1.0.0.0/8,G,Src", "G"},
      {"MATCH,G", "G"},
      {"AND,((DOMAIN,a),(NETWORK,UDP)),G", "G"},
      {"DOMAIN,a.test,", std::nullopt},
      {"src,no-resolve", std::nullopt},
      {"", std::nullopt},
      {"G", "G"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    EXPECT_EQ(rule_target_of(row.rule), row.target);
  }
}

TEST(CollectRuleTargets, ReadsRulesAndSubRules) {
  // Non-string items (7, null) are skipped and an empty target adds nothing. The value of s2 is a
  // string rather than a list, so D is never collected.
  EXPECT_EQ(collect_rule_targets(ordered(R"({
      "rules": ["DOMAIN,a,A", 7, "MATCH,PROXY", "DOMAIN,b,"],
      "sub-rules": {"s1": ["DOMAIN,c,C", null], "s2": "DOMAIN,d,D"}})")),
            (NameSet{"A", "C", "PROXY"}));
  // A rules value that is not a list and a sub-rules value that is not a mapping both give an
  // empty set rather than an error.
  EXPECT_EQ(collect_rule_targets(ordered(R"({"rules": "DOMAIN,a,A", "sub-rules": []})")),
            NameSet{});
}

TEST(PruneUnreferencedGroups, KeepsWhatRulesReach) {
  const json::OrderedValue groups = ordered(R"([
      {"name": "PROXY", "proxies": ["hk", "Media"]},
      {"name": "Media", "proxies": ["Video", "DIRECT"]},
      {"name": "Video", "proxies": ["jp", 3]},
      {"name": "Orphan", "proxies": ["us"]},
      {"name": "🤖 AI 服务", "proxies": ["PROXY"]},
      {"name": "A", "proxies": ["B"]},
      {"name": "B", "proxies": ["A"]},
      {"name": "Twice", "proxies": ["first"]},
      {"name": "Twice", "proxies": ["second"]},
      "junk"])");
  // Reach follows proxies lists from the seeds: PROXY gives hk and Media, Media gives Video and
  // DIRECT, Video gives jp, and the number 3 is skipped. The A/B cycle still ends, Orphan and the
  // emoji-named group drop out, only the later Twice group counts, and a seed with no group, such
  // as sub-set, stays.
  EXPECT_EQ(prune_unreferenced_groups(groups, {"PROXY", "A", "Twice", "sub-set"}),
            (NameSet{"PROXY", "hk", "Media", "Video", "jp", "DIRECT", "A", "B", "Twice", "second",
                     "sub-set"}));
  EXPECT_EQ(prune_unreferenced_groups(ordered("{}"), {"x"}), NameSet{"x"});
}

TEST(ResolveGroupTarget, FollowsSelectGroups) {
  const TemplateGroupHeads heads = {
      {"Ads", {"select", "ReJeCt"}},       {"Chain", {"select", " Ads2 "}},
      {"Ads2", {"select", "REJECT-DROP"}}, {"Auto", {"url-test", "DIRECT"}},
      {"Loop1", {"select", "Loop2"}},      {"Loop2", {"select", "Loop1"}},
      {"Main", {"select", "PROXY"}},       {"Node", {"select", "hk-1"}},
      {"Empty", {"select", std::nullopt}}, {"App", {"select", "$app_name"}},
  };
  struct Row {
    std::string name;
    std::string target;
  };
  // Only select groups are followed, and only while the trimmed first member is another select
  // group or a reject name, which comes back upper-cased. A non-select type, a loop, a proxy name,
  // an empty or placeholder member, or an unknown group all yield the placeholder.
  const Row rows[] = {
      {"Ads", "REJECT"},      {"Chain", "REJECT-DROP"}, {"Auto", "$app_name"},
      {"Loop1", "$app_name"}, {"Main", "$app_name"},    {"Node", "$app_name"},
      {"Empty", "$app_name"}, {"App", "$app_name"},     {"Missing", "$app_name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(resolve_group_target(row.name, heads), row.target);
  }
  // A starting depth of 16 still resolves Ads in one hop, but 17 does not, so the depth limit lies
  // between the two.
  EXPECT_EQ(resolve_group_target("Ads", heads, 17), "$app_name");
  EXPECT_EQ(resolve_group_target("Ads", heads, 16), "REJECT");
}

TEST(TemplateGroupHead, ReadsTypeAndFirstMember) {
  struct Row {
    std::string group;
    TemplateGroupHead head;
  };
  // Type is lower-cased and defaults to select when it is missing or not a string. A string,
  // number or boolean first member becomes text, while a mapping or an empty list gives nullopt.
  const Row rows[] = {
      {R"({"name":"a","type":"URL-Test","proxies":["x","y"]})", {"url-test", "x"}},
      {R"({"name":"a","proxies":[5]})", {"select", "5"}},
      {R"({"name":"a","type":3,"proxies":[true]})", {"select", "true"}},
      {R"({"name":"a","proxies":[{"x":1}]})", {"select", std::nullopt}},
      {R"({"name":"a","proxies":[]})", {"select", std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.group);
    EXPECT_EQ(template_group_head(ordered(row.group)), row.head);
  }
}

}  // namespace
}  // namespace quelt::rules
