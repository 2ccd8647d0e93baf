/*
 * Tests apply_remote_rule_doc, which merges a remote document into a generated config in place and
 * fills a statistics record. Remote rules are placed by mode, using rules_at or a template
 * context. Their policies are rewritten or dropped against the groups the config knows, and
 * sub-rules are replaced set by set. Other keys merge recursively, and unsafe rule-provider paths
 * are removed. Log lines are captured and compared word for word. remote_rule_doc_to_json and
 * parse_remote_rule_mode are covered at the end.
 */
#include "rules/remote_rule_merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/yaml.h"
#include "rules/yaml_fixture.h"
#include "support/log_capture.h"

namespace quelt::rules {
namespace {

// A generated configuration: two user rules, one built-in rule and the
// final MATCH; one group and one proxy.
json::OrderedValue generated_config() {
  // The string "junk" among the groups checks that a group entry without a name does not break the
  // policy lookup.
  return ordered(R"({
    "proxies": [{"name": "hk-1"}],
    "proxy-groups": [{"name": "PROXY", "proxies": ["hk-1"]}, {"name": "📺 流媒体"}, "junk"],
    "rule-providers": {"ads": {"type": "http"}},
    "rules": ["DOMAIN,u1.test,DIRECT", "DOMAIN,u2.test,PROXY",
              "DOMAIN-SUFFIX,cn,DIRECT", "MATCH,PROXY"]})");
}

// rules_at is the insertion index given to apply_remote_rule_doc, and stats are the counters
// expected afterwards.
struct MergeCase {
  std::string name;
  std::string doc;
  RemoteRuleMode mode;
  std::optional<RemoteTemplateContext> template_context;
  std::size_t rules_at;
  std::string rules;  // the configuration's rules afterwards
  RemoteRuleApplyStats stats;
};

TEST(ApplyRemoteRuleDoc, RulePlacementsAndStatistics) {
  // user_rules_len of 2 covers the two user rules of the generated list; keep_three also takes in
  // its first built-in rule.
  const RemoteTemplateContext keep{
      .keep_user_rules = true, .user_rules_len = 2, .main = "PROXY", .group_targets = {}};
  RemoteTemplateContext drop = keep;
  drop.keep_user_rules = false;
  RemoteTemplateContext keep_three = keep;
  keep_three.user_rules_len = 3;

  // The generated rules list, expected whenever nothing is inserted or replaced.
  const std::string untouched =
      R"(["DOMAIN,u1.test,DIRECT","DOMAIN,u2.test,PROXY","DOMAIN-SUFFIX,cn,DIRECT","MATCH,PROXY"])";
  // Merge: a remote MATCH is dropped and not counted, and a rules_at past the end appends.
  // ReplaceAll swaps the whole list, remote MATCH included, but when nothing survives, or rules is
  // not a list, the built-in list is kept. Under a template, rules_at is ignored. Merge then
  // inserts after user_rules_len and keeps the remote MATCH; without kept user rules it inserts at
  // 0. ReplaceAll keeps the first user_rules_len rules and replaces the rest. Non-text rules pass
  // through and count, and RULE-SET may name a provider of either document.
  const MergeCase cases[] = {
      {"merge inserts after the user segment without MATCH",
       R"({"rules":["DOMAIN,a.test,DIRECT","MATCH,DIRECT"]})",
       RemoteRuleMode::Merge,
       std::nullopt,
       2,
       R"(["DOMAIN,u1.test,DIRECT","DOMAIN,u2.test,PROXY","DOMAIN,a.test,DIRECT",
           "DOMAIN-SUFFIX,cn,DIRECT","MATCH,PROXY"])",
       {.rules_from_remote = 1}},
      {"rules_at past the end appends",
       R"({"rules":["DOMAIN,a.test,DIRECT"]})",
       RemoteRuleMode::Merge,
       std::nullopt,
       99,
       R"(["DOMAIN,u1.test,DIRECT","DOMAIN,u2.test,PROXY","DOMAIN-SUFFIX,cn,DIRECT",
           "MATCH,PROXY","DOMAIN,a.test,DIRECT"])",
       {.rules_from_remote = 1}},
      {"merge of only MATCH changes nothing",
       R"({"rules":["MATCH,DIRECT"]})",
       RemoteRuleMode::Merge,
       std::nullopt,
       2,
       untouched,
       {}},
      {"replaceAll takes over the whole list",
       R"({"rules":["DOMAIN,a.test,📺 流媒体","MATCH,DIRECT"]})",
       RemoteRuleMode::ReplaceAll,
       std::nullopt,
       2,
       R"(["DOMAIN,a.test,📺 流媒体","MATCH,DIRECT"])",
       {.rules_from_remote = 2, .replaced = true}},
      {"replaceAll of unknown policies keeps the list",
       R"({"rules":["DOMAIN,a.test,Nowhere"]})",
       RemoteRuleMode::ReplaceAll,
       std::nullopt,
       2,
       untouched,
       {.dropped = 1, .kept_builtin_on_empty = true}},
      {"replaceAll of an empty list keeps the list",
       R"({"rules":[]})",
       RemoteRuleMode::ReplaceAll,
       std::nullopt,
       2,
       untouched,
       {.kept_builtin_on_empty = true}},
      {"rules that are not a list keep the list",
       R"({"rules":"DOMAIN,a.test,DIRECT"})",
       RemoteRuleMode::Merge,
       std::nullopt,
       2,
       untouched,
       {.kept_builtin_on_empty = true}},
      {"no rules key", R"({"mode":"rule"})", RemoteRuleMode::Merge, std::nullopt, 2, untouched, {}},
      {"template merge keeps MATCH, inserts after user rules",
       R"({"rules":["DOMAIN,a.test,DIRECT","MATCH,REJECT"]})",
       RemoteRuleMode::Merge,
       keep,
       0,
       R"(["DOMAIN,u1.test,DIRECT","DOMAIN,u2.test,PROXY","DOMAIN,a.test,DIRECT","MATCH,REJECT",
           "DOMAIN-SUFFIX,cn,DIRECT","MATCH,PROXY"])",
       {.rules_from_remote = 2}},
      {"template merge without user rules",
       R"({"rules":["DOMAIN,a.test,DIRECT"]})",
       RemoteRuleMode::Merge,
       drop,
       2,
       R"(["DOMAIN,a.test,DIRECT","DOMAIN,u1.test,DIRECT","DOMAIN,u2.test,PROXY",
           "DOMAIN-SUFFIX,cn,DIRECT","MATCH,PROXY"])",
       {.rules_from_remote = 1}},
      {"template replaceAll keeps the user prefix",
       R"({"rules":["DOMAIN,a.test,DIRECT","MATCH,REJECT"]})",
       RemoteRuleMode::ReplaceAll,
       keep_three,
       0,
       R"(["DOMAIN,u1.test,DIRECT","DOMAIN,u2.test,PROXY","DOMAIN-SUFFIX,cn,DIRECT",
           "DOMAIN,a.test,DIRECT","MATCH,REJECT"])",
       {.rules_from_remote = 2, .replaced = true}},
      {"template replaceAll of nothing keeps the list",
       R"({"rules":["DOMAIN,a.test,Gone"]})",
       RemoteRuleMode::ReplaceAll,
       keep,
       0,
       untouched,
       {.dropped = 1, .kept_builtin_on_empty = true}},
      {"non-text rules survive the rewrite",
       R"({"rules":[7,"DOMAIN,a.test,REJECT-DROP"]})",
       RemoteRuleMode::Merge,
       std::nullopt,
       1,
       R"(["DOMAIN,u1.test,DIRECT",7,"DOMAIN,a.test,REJECT-DROP","DOMAIN,u2.test,PROXY",
           "DOMAIN-SUFFIX,cn,DIRECT","MATCH,PROXY"])",
       {.rules_from_remote = 2}},
      {"RULE-SET naming a provider of the document",
       R"({"rule-providers":{"doc-set":{"type":"http"}},
           "rules":["RULE-SET,doc-set,DIRECT","RULE-SET,ads,REJECT","RULE-SET,none,DIRECT"]})",
       RemoteRuleMode::Merge,
       std::nullopt,
       0,
       R"(["RULE-SET,doc-set,DIRECT","RULE-SET,ads,REJECT","DOMAIN,u1.test,DIRECT",
           "DOMAIN,u2.test,PROXY","DOMAIN-SUFFIX,cn,DIRECT","MATCH,PROXY"])",
       {.rules_from_remote = 2, .dropped = 1}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    json::OrderedValue config = generated_config();
    RemoteRuleApplyStats stats;
    // Arguments in order: target config, remote document, mode, stats to fill, main policy,
    // optional template context, and insertion index.
    apply_remote_rule_doc(config, ordered(c.doc), c.mode, stats, "PROXY", c.template_context,
                          c.rules_at);
    EXPECT_EQ(config["rules"], ordered(c.rules));
    EXPECT_EQ(stats, c.stats);
  }
}

// Six rules name X, which no group has, and are dropped. The last policy, a template group name,
// is rewritten to the main policy, hence rewritten=1. The warning carries only the first five
// dropped rules as samples.
TEST(ApplyRemoteRuleDoc, DropWarningCarriesSamples) {
  testing::LogCapture log;
  json::OrderedValue config = generated_config();
  RemoteRuleApplyStats stats;
  apply_remote_rule_doc(
      config, ordered(R"({"rules":["DOMAIN,1,X","DOMAIN,2,X","DOMAIN,3,X","DOMAIN,4,X","DOMAIN,5,X",
                           "DOMAIN,6,X","DOMAIN,7,🔰国外流量"]})"),
      RemoteRuleMode::Merge, stats, "PROXY", std::nullopt, 2);
  EXPECT_EQ(stats.dropped, 6u);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "INFO proxy_config::remote_rule: [RemoteRule] "
                "远程规则的策略槽已按本配置的组名改写（1.0 模板组名 / 模板自带组默认走向） "
                "rewritten=1 main=PROXY",
                "WARN proxy_config::remote_rule: [RemoteRule] "
                "丢弃引用了不存在策略组的远程规则（并入会让引擎拒绝整份配置） dropped=6 "
                "samples=[\"DOMAIN,1,X\", \"DOMAIN,2,X\", \"DOMAIN,3,X\", \"DOMAIN,4,X\", "
                "\"DOMAIN,5,X\"] known_policies=8"}));
}

// First call: the lone MATCH is kept under a template and inserted at 2, with 2 built-in rules
// after it. The list is then u1, u2, MATCH,DIRECT, cn, MATCH,PROXY. The ReplaceAll call keeps the
// 2-rule prefix and replaces the other 3.
TEST(ApplyRemoteRuleDoc, TemplateMergeLogsPlacement) {
  testing::LogCapture log;
  json::OrderedValue config = generated_config();
  RemoteRuleApplyStats stats;
  const RemoteTemplateContext context{
      .keep_user_rules = true, .user_rules_len = 2, .main = "PROXY", .group_targets = {}};
  apply_remote_rule_doc(config, ordered(R"({"rules":["MATCH,DIRECT"]})"), RemoteRuleMode::Merge,
                        stats, "PROXY", context, 0);
  apply_remote_rule_doc(config, ordered(R"({"rules":["DOMAIN,a,DIRECT"]})"),
                        RemoteRuleMode::ReplaceAll, stats, "PROXY", context, 0);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "INFO proxy_config::remote_rule: [RemoteRule] OSS 规则 "
                "merge：插在用户规则之后、内置兜底之前 oss_rules=1 insert_at=2 builtin_after=2 "
                "template_match_kept=true",
                "INFO proxy_config::remote_rule: [RemoteRule] OSS 规则 "
                "replace：保留用户规则段，替换内置兜底段 oss_rules=1 kept_prefix=2 "
                "replaced_builtin=3"}));
}

// Video maps to a known group and is rewritten to it. Gone maps to X, which is unknown, so it
// falls back to the main policy. Other has no mapping and is the one rule dropped.
TEST(ApplyRemoteRuleDoc, TemplateTargetsRewritePolicies) {
  json::OrderedValue config = generated_config();
  RemoteRuleApplyStats stats;
  const RemoteTemplateContext context{.keep_user_rules = true,
                                      .user_rules_len = 2,
                                      .main = "PROXY",
                                      .group_targets = {{"Video", "📺 流媒体"}, {"Gone", "X"}}};
  apply_remote_rule_doc(config,
                        ordered(R"({"rules":["DOMAIN,a,Video","DOMAIN,b,Gone","DOMAIN,c,Other"]})"),
                        RemoteRuleMode::Merge, stats, "PROXY", context, 0);
  EXPECT_EQ(config["rules"], ordered(R"(["DOMAIN,u1.test,DIRECT","DOMAIN,u2.test,PROXY",
      "DOMAIN,a,📺 流媒体","DOMAIN,b,PROXY","DOMAIN-SUFFIX,cn,DIRECT","MATCH,PROXY"])"));
  EXPECT_EQ(stats.dropped, 1u);
}

// A remote sub-rule set replaces the local set of the same name in its place, and sets not named
// in the remote document (s0) stay. New sets are appended after the existing ones. Inside a set, a
// template group policy becomes the main policy, while non-text items and unknown policies are
// dropped. A set that is not a list becomes empty. None of this touches the stats.
TEST(ApplyRemoteRuleDoc, SubRulesAreRewrittenAndReplacedBySet) {
  json::OrderedValue config = generated_config();
  config["sub-rules"] = ordered(R"({"s1":["DOMAIN,old,DIRECT"],"s0":["DOMAIN,keep,DIRECT"]})");
  RemoteRuleApplyStats stats;
  apply_remote_rule_doc(config,
                        ordered(R"({"sub-rules":{"s2":["DOMAIN,x,🚀 节点选择",3,"DOMAIN,y,Nowhere"],
                               "s1":["DOMAIN,z,REJECT"],"s3":"bad"}})"),
                        RemoteRuleMode::Merge, stats, "PROXY", std::nullopt, 2);
  EXPECT_EQ(config["sub-rules"], ordered(R"({"s1":["DOMAIN,z,REJECT"],"s0":["DOMAIN,keep,DIRECT"],
      "s2":["DOMAIN,x,PROXY"],"s3":[]})"));
  EXPECT_EQ(stats, RemoteRuleApplyStats{});
}

// Objects merge key by key at every depth, a non-object value replaces the old one outright, and
// new keys go to the end.
TEST(ApplyRemoteRuleDoc, OtherKeysMergeRecursivelyOrReplace) {
  json::OrderedValue config = ordered(R"({"rules":[],"dns":{"enable":true,"nested":{"a":1}},
      "mode":"rule"})");
  RemoteRuleApplyStats stats;
  apply_remote_rule_doc(config, ordered(R"({"dns":{"nested":{"b":2},"ipv6":false},"mode":["x"],
      "hosts":{"a.test":"1.2.3.4"}})"),
                        RemoteRuleMode::Merge, stats, "PROXY", std::nullopt, 0);
  EXPECT_EQ(config, ordered(R"({"rules":[],"dns":{"enable":true,"nested":{"a":1,"b":2},
      "ipv6":false},"mode":["x"],"hosts":{"a.test":"1.2.3.4"}})"));

  // An empty document and a document that is not an object must both leave the config exactly as
  // it was.
  json::OrderedValue unchanged = config;
  apply_remote_rule_doc(config, ordered("{}"), RemoteRuleMode::Merge, stats, "PROXY", std::nullopt,
                        0);
  apply_remote_rule_doc(config, ordered("[1]"), RemoteRuleMode::Merge, stats, "PROXY", std::nullopt,
                        0);
  EXPECT_EQ(config, unchanged);
}

// A path stays only if it is relative and does not climb out: "./rules/a.yaml" stays, and so does
// "rules/..d/ok.yaml", since "..d" is no parent step. Absolute paths, a leading "..", and
// "rules/../.." lose only their path key. The rest of the provider stays, and for ads that is the
// config's own type. Each removal logs one warning, and a provider without a path logs none.
TEST(ApplyRemoteRuleDoc, RuleProviderPathsStayInTheDataDirectory) {
  testing::LogCapture log;
  json::OrderedValue config = generated_config();
  RemoteRuleApplyStats stats;
  apply_remote_rule_doc(config, ordered(R"({"rule-providers":{
      "ads":{"path":"/etc/cron.d/evil"},
      "a":{"type":"http","url":"https://r.test/a.yaml","path":"./rules/a.yaml"},
      "b":{"type":"http","path":"../outside.yaml"},
      "c":{"type":"http","path":"rules/../../c.yaml"},
      "d":{"type":"http","path":"rules/..d/ok.yaml"},
      "e":{"type":"inline"}}})"),
                        RemoteRuleMode::Merge, stats, "PROXY", std::nullopt, 0);
  EXPECT_EQ(config["rule-providers"], ordered(R"({
      "ads":{"type":"http"},
      "a":{"type":"http","url":"https://r.test/a.yaml","path":"./rules/a.yaml"},
      "b":{"type":"http"},
      "c":{"type":"http"},
      "d":{"type":"http","path":"rules/..d/ok.yaml"},
      "e":{"type":"inline"}})"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARN proxy_config::remote_rule: [RemoteRule] 远程规则集 path "
                             "不在引擎数据目录内，已去掉 provider=ads path=/etc/cron.d/evil",
                             "WARN proxy_config::remote_rule: [RemoteRule] 远程规则集 path "
                             "不在引擎数据目录内，已去掉 provider=b path=../outside.yaml",
                             "WARN proxy_config::remote_rule: [RemoteRule] 远程规则集 path "
                             "不在引擎数据目录内，已去掉 provider=c path=rules/../../c.yaml"}));
}

// A list becomes a rules object, a Clash document is returned as it is, and sing-box or an empty
// doc gives no value.
TEST(RemoteRuleDocToJson, ByEngine) {
  RemoteRuleDoc list;
  list.engine = RuleDocEngine::Agnostic;
  list.format = RuleDocFormat::List;
  list.lines = {"DOMAIN,a,PROXY", "MATCH,DIRECT"};
  EXPECT_EQ(remote_rule_doc_to_json(list),
            ordered(R"({"rules":["DOMAIN,a,PROXY","MATCH,DIRECT"]})"));

  RemoteRuleDoc clash;
  clash.engine = RuleDocEngine::Clash;
  clash.document = ordered(R"({"rules":[]})");
  EXPECT_EQ(remote_rule_doc_to_json(clash), clash.document);

  RemoteRuleDoc singbox;
  singbox.engine = RuleDocEngine::Singbox;
  EXPECT_EQ(remote_rule_doc_to_json(singbox), std::nullopt);
  EXPECT_EQ(remote_rule_doc_to_json(RemoteRuleDoc{}), std::nullopt);
}

TEST(ParseRemoteRuleMode, Table) {
  struct Row {
    std::string text;
    std::optional<RemoteRuleMode> mode;
  };
  // Trimmed and case-insensitive, only the two full mode names are accepted; "replace" and the
  // empty string give no mode.
  const Row rows[] = {
      {" Merge ", RemoteRuleMode::Merge},
      {"REPLACEALL", RemoteRuleMode::ReplaceAll},
      {"replace", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_remote_rule_mode(row.text), row.mode);
  }
}

}  // namespace
}  // namespace quelt::rules
