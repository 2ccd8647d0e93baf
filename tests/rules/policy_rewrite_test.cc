/*
 * Checks how rule lines get their policy field rewritten against a context of known policy names,
 * rule providers and an optional template of group targets. It also checks whether a line's
 * targets are all known. A rewritten line comes back as text, and a line whose target cannot be
 * resolved comes back as nullopt.
 */
#include "rules/policy_rewrite.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quelt::rules {
namespace {

// Every context names PROXY as main, knows the five engine policies plus PROXY and the given
// names, and has the single rule provider ads. The template maps legacy names to a group, to a
// missing group, to the $app_name placeholder and to DIRECT.
PolicyRewriteContext context_with(NameSet extra_policies, bool with_template) {
  PolicyRewriteContext context;
  context.main = "PROXY";
  context.policy_names = builtin_policy_set();
  context.policy_names.insert("PROXY");
  context.policy_names.insert(extra_policies.begin(), extra_policies.end());
  context.rule_provider_names = {"ads"};
  if (with_template) {
    context.group_targets.emplace();
    context.group_targets->emplace("Streaming", "📺 流媒体");
    context.group_targets->emplace("Lost", "Nowhere");
    context.group_targets->emplace("Home", "$app_name");
    context.group_targets->emplace("direct", "DIRECT");
  }
  return context;
}

TEST(BuiltinPolicySet, HoldsTheFiveEnginePolicies) {
  EXPECT_EQ(builtin_policy_set(),
            (NameSet{"COMPATIBLE", "DIRECT", "PASS", "REJECT", "REJECT-DROP"}));
}

TEST(RewriteRulePolicies, Table) {
  const PolicyRewriteContext plain = context_with({"My Group", "📲 Telegram"}, false);
  const PolicyRewriteContext no_telegram = context_with({"My Group"}, false);
  const PolicyRewriteContext templated = context_with({"My Group", "📺 流媒体"}, true);
  const PolicyRewriteContext templated_no_telegram = context_with({}, true);
  const PolicyRewriteContext empty_names = [] {
    PolicyRewriteContext context;
    context.main = "PROXY";
    return context;
  }();

  struct Row {
    std::string line;
    const PolicyRewriteContext* context;
    std::optional<std::string> result;
  };
  // Main-group aliases, $APP_NAME and quelt in any case become the main group, and a known policy
  // leaves the line untouched, spacing included. Lowercase direct is unknown unless the template
  // maps it. Region names become main and ad names REJECT. A Telegram name needs the Telegram
  // group, falling back to main with a template and dropped without one. Missing template targets
  // and the placeholder become main. RULE-SET lines naming an unknown provider are dropped, while
  // MATCH without a policy and SUB-RULE lines stay as they are.
  const Row rows[] = {
      {"DOMAIN,a.test,🚀 节点选择", &plain, "DOMAIN,a.test,PROXY"},
      {"DOMAIN,a.test,$APP_NAME", &plain, "DOMAIN,a.test,PROXY"},
      {"DOMAIN,a.test,Proxy", &plain, "DOMAIN,a.test,PROXY"},
      {"DOMAIN,a.test,QuElT", &plain, "DOMAIN,a.test,PROXY"},
      {"DOMAIN,a.test, DIRECT ", &plain, "DOMAIN,a.test, DIRECT "},
      {"DOMAIN, a.test , My Group ,no-resolve", &plain, "DOMAIN, a.test , My Group ,no-resolve"},
      {"DOMAIN,a.test,direct", &plain, std::nullopt},
      {"DOMAIN,a.test,direct", &templated, "DOMAIN,a.test,DIRECT"},
      {"DOMAIN,a.test,香港节点", &plain, "DOMAIN,a.test,PROXY"},
      {"DOMAIN,a.test,广告", &plain, "DOMAIN,a.test,REJECT"},
      {"DOMAIN,a.test,电报消息", &plain, "DOMAIN,a.test,📲 Telegram"},
      {"DOMAIN,a.test,电报消息", &templated_no_telegram, "DOMAIN,a.test,PROXY"},
      {"DOMAIN,a.test,电报消息", &no_telegram, std::nullopt},
      {"DOMAIN,a.test,Streaming", &templated, "DOMAIN,a.test,📺 流媒体"},
      {"DOMAIN,a.test,Lost", &templated, "DOMAIN,a.test,PROXY"},
      {"DOMAIN,a.test,Home", &templated, "DOMAIN,a.test,PROXY"},
      {"DOMAIN,a.test,Unknown", &plain, std::nullopt},
      {"MATCH", &plain, "MATCH"},
      {"SUB-RULE,(NETWORK,tcp),nowhere", &plain, "SUB-RULE,(NETWORK,tcp),nowhere"},
      {"RULE-SET,ads,REJECT", &plain, "RULE-SET,ads,REJECT"},
      {"RULE-SET,other,REJECT", &plain, std::nullopt},
      {"RULE-SET,other,🚀 节点选择", &plain, std::nullopt},
      {" domain , a.test ,🔰 国外流量, no-resolve", &plain, " domain , a.test ,PROXY, no-resolve"},
      {"DOMAIN,a.test,DIRECT", &empty_names, std::nullopt},
      {"DOMAIN,a.test", &empty_names, "DOMAIN,a.test"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(rewrite_rule_policies(row.line, *row.context), row.result);
  }
}

TEST(RuleLineTargetsKnown, Table) {
  PolicyRewriteContext context = context_with({"G"}, false);
  context.rule_provider_names.clear();
  struct Row {
    std::string line;
    bool known;
  };
  // Policy names must match exactly, and any RULE-SET needs a known provider. Lines too short to
  // carry a target, and sub-rule lines in any case, count as known. The MATCH target is its second
  // field, trimmed.
  const Row rows[] = {
      {"sub-rule,(x),anything", true},
      {"DOMAIN,a,G", true},
      {"DOMAIN,a,g", false},
      {"RULE-SET,ads,G", false},
      {"RULE-SET", true},
      {"DOMAIN,a", true},
      {"MATCH, G ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(rule_line_targets_known(row.line, context), row.known);
  }
}

}  // namespace
}  // namespace quelt::rules
