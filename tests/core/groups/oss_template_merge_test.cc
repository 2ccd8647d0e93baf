/*
 * Tests merge_oss_clash_templates, which combines several fetched OSS Clash rule templates into
 * one remote rule entry. Each source has a url, a mode, a priority and an optional YAML body, and
 * the result is compared against a compact JSON rules body built by rules_body. The cases cover
 * high-priority rules going before low ones with repeats dropped, a replace source discarding
 * everything before it, which template keeps a proxy-group name, and sources that are skipped or
 * still count. LogCapture checks the per-source and summary lines, and that a URL query token
 * never reaches the log.
 */
#include "core/groups/oss_template_merge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

// Builds a Clash YAML template with one DOMAIN rule per name, e.g. {"r1"} gives "rules:\n-
// DOMAIN,r1.test,PROXY\n".
std::string rules_template(std::initializer_list<std::string_view> names) {
  std::string body = "rules:\n";
  for (std::string_view name : names) body += fmt::format("- DOMAIN,{}.test,PROXY\n", name);
  return body;
}

// A nullopt body stands for a source whose body was never fetched.
OssTemplate source(std::string url, std::string mode, std::string priority,
                   std::optional<std::string> body) {
  return {ClashRulesSource{
              .url = std::move(url), .mode = std::move(mode), .priority = std::move(priority)},
          std::move(body)};
}

// Builds the expected merged body with a comma before every rule but the first, e.g. {"r1","r2"}
// gives {"rules":["DOMAIN,r1.test,PROXY","DOMAIN,r2.test,PROXY"]}.
std::string rules_body(std::initializer_list<std::string_view> names) {
  std::string body = R"({"rules":[)";
  bool first = true;
  for (std::string_view name : names) {
    body += fmt::format(R"({}"DOMAIN,{}.test,PROXY")", first ? "" : ",", name);
    first = false;
  }
  return body + "]}";
}

TEST(OssTemplateMerge, HighRulesPrecedeLowOnesAndRepeatsAreDropped) {
  testing::LogCapture log;
  // The high sources a and c contribute r1, r2, r4 in source order. The low source b then adds
  // only r3, because r2 is already present, which gives four rules.
  const auto merged = merge_oss_clash_templates({
      source("https://h.test/a", "merge", "high", rules_template({"r1", "r2"})),
      source("https://h.test/b", "merge", "low", rules_template({"r2", "r3"})),
      source("https://h.test/c", "merge", "high", rules_template({"r4"})),
  });
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->entry.body, rules_body({"r1", "r2", "r4", "r3"}));
  EXPECT_EQ(merged->rule_count, 4u);
  EXPECT_EQ(merged->entry.mode, rules::RemoteRuleMode::Merge);
  EXPECT_EQ(merged->entry.action, rules::RuleAction::Proxy);
  // b's own line reports one rule added and one skipped. The summary counts three high rules and
  // one low rule over three sources.
  EXPECT_TRUE(
      log.contains("url=https://h.test/b mode=merge priority=low added=1 "
                   "skipped_duplicates=1"));
  EXPECT_TRUE(log.contains("[RemoteRules] OSS Clash 规则合成完成 sources=3 high=3 low=1"));
}

TEST(OssTemplateMerge, ReplaceDropsEverythingEarlier) {
  // c's mode is spelled "Replace" and is expected to act as replace. Everything before it is
  // dropped, including a's rules, its sub-rules and its group A. d is still merged after it.
  const auto merged = merge_oss_clash_templates({
      source("https://h.test/a", "merge", "high",
             rules_template({"r1", "r2"}) +
                 "sub-rules:\n  s: [\"MATCH,DIRECT\"]\n"
                 "proxy-groups:\n- {name: A, type: select, proxies: [DIRECT]}\n"),
      source("https://h.test/b", "merge", "low", rules_template({"r2", "r3"})),
      source("https://h.test/c", "Replace", "low",
             rules_template({"r4"}) + "proxy-groups:\n- {name: C, type: select, proxies: [n1]}\n"),
      source("https://h.test/d", "merge", "low", rules_template({"r4", "r5"})),
  });
  ASSERT_TRUE(merged);
  // Only r4 from c and r5 from d remain. d's repeat of r4 is dropped.
  EXPECT_EQ(merged->entry.body, rules_body({"r4", "r5"}));
  EXPECT_EQ(merged->entry.mode, rules::RemoteRuleMode::ReplaceAll);
  ASSERT_TRUE(merged->entry.remote_template);
  ASSERT_EQ(merged->entry.remote_template->groups.size(), 1u);
  EXPECT_EQ(json::dump(merged->entry.remote_template->groups[0]),
            R"({"name":"C","type":"select","proxies":["n1"]})");
  // Only c's group survives, with the target shown in the expectation.
  EXPECT_EQ(merged->entry.remote_template->group_targets,
            (std::map<std::string, std::string, std::less<>>{{"C", "$app_name"}}));
}

TEST(OssTemplateMerge, FirstTemplateNamingAGroupKeepsItAndItsTarget) {
  // Both templates define Media. The first definition (select over Inner and n1) is kept and b's
  // url-test Media is ignored. b's new group Ads is still appended, but b's sub-rule t does not
  // reach the body.
  const auto merged = merge_oss_clash_templates({
      source("https://h.test/a", "merge", "high",
             "sub-rules:\n  s: [\"MATCH,DIRECT\"]\n"
             "proxy-groups:\n"
             "- {name: Media, type: select, proxies: [Inner, n1]}\n"
             "- {name: Inner, type: Select, proxies: [direct]}\n"),
      source("https://h.test/b", "merge", "high",
             "sub-rules:\n  t: [\"MATCH,REJECT\"]\n"
             "proxy-groups:\n- {name: Media, type: url-test, proxies: [n2]}\n- {name: Ads}\n"),
  });
  ASSERT_TRUE(merged);
  // With no rules at all, the body still carries an empty rules array, and only a's sub-rule key s
  // is present.
  EXPECT_EQ(merged->entry.body, R"({"rules":[],"sub-rules":{"s":["MATCH,DIRECT"]}})");
  EXPECT_EQ(merged->rule_count, 0u);
  const rules::RemoteTemplate& groups = *merged->entry.remote_template;
  EXPECT_EQ(groups.group_targets,
            (std::map<std::string, std::string, std::less<>>{
                {"Ads", "$app_name"}, {"Inner", "DIRECT"}, {"Media", "DIRECT"}}));
  ASSERT_EQ(groups.groups.size(), 3u);
  // Groups keep the order of first appearance: Media, Inner, then Ads.
  EXPECT_EQ(groups.groups[0]["type"], "select");
  EXPECT_EQ(groups.groups[2]["name"], "Ads");
}

TEST(OssTemplateMerge, UnusableTemplatesAreSkipped) {
  testing::LogCapture log;
  // No source is usable: one has no body, one is a sing-box JSON config, one is a plain rule list.
  // The merge therefore yields nothing.
  EXPECT_FALSE(merge_oss_clash_templates({
      source("https://h.test/none?token=s3cret", "merge", "high", std::nullopt),
      source("https://h.test/singbox", "merge", "high", R"({"route":{"rules":[]},"outbounds":[]})"),
      source("https://h.test/list", "merge", "high", "DOMAIN,a.test\n"),
  }));
  // The skip warning appears once for each of the two sources that have a body but are not Clash
  // templates.
  EXPECT_EQ(log.find("[RemoteRules] OSS Clash 规则源不是 Clash 模板，跳过").size(), 2u);
  EXPECT_TRUE(log.contains("format=config engine=singbox"));
  EXPECT_TRUE(log.contains("本次不并入 sources=3"));
  // The token in the first URL's query string must never be logged.
  EXPECT_FALSE(log.contains("s3cret"));
  // A replace template with nothing in it still replaces.
  const auto empty_replace =
      merge_oss_clash_templates({source("https://h.test/r", "replace", "high", "rules: []\n")});
  ASSERT_TRUE(empty_replace);
  EXPECT_EQ(empty_replace->entry.body, R"({"rules":[]})");
  EXPECT_EQ(empty_replace->entry.mode, rules::RemoteRuleMode::ReplaceAll);
}

}  // namespace
}  // namespace quelt
