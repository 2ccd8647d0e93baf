/*
 * Checks the built-in sing-box routing rules against a table of labels, outbounds and list sizes.
 * It then exercises the helpers built on them: collecting the labels routed to the proxy,
 * splitting a rule list into entries that match the built-ins and entries the user added, and
 * recognizing ASN rule lines. The table's row order is the rules' order, so index-based checks
 * such as rules[11] for LAN depend on it.
 */
#include "rules/default_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.h"

namespace quelt::rules {
namespace {

// A parse failure is reported, but a null value is returned so the later comparisons still run and
// fail with it.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// An absent key counts as zero entries.
std::size_t entries(const json::Value& rule, const char* key) {
  return rule.contains(key) ? rule[key].size() : 0;
}

TEST(DefaultRules, DocumentHasTheExpectedRules) {
  const json::Value document = parsed(default_rules_document());
  EXPECT_EQ(document["_comment"], "Quelt 默认路由规则 (sing-box 格式) — 多端共享");
  EXPECT_EQ(document["rule_sets"], parsed(R"([
    {"type":"local","tag":"geoip-cn","format":"binary","path":"geoip-cn.srs"},
    {"type":"local","tag":"geosite-cn","format":"binary","path":"geosite-cn.srs"},
    {"type":"local","tag":"geosite-category-ads-all","format":"binary",
     "path":"geosite-category-ads-all.srs"}])"));

  struct Row {
    std::string label;
    std::string outbound;
    std::size_t suffixes, keywords, cidrs;
  };
  // Counts are per list, in the order domain_suffix, domain_keyword, ip_cidr.
  const Row rows[] = {
      {"AI 服务", "proxy", 18, 1, 0},
      {"流媒体", "proxy", 32, 4, 0},
      {"Telegram", "proxy", 6, 0, 8},
      {"社交媒体", "proxy", 23, 3, 0},
      {"谷歌服务", "proxy", 17, 2, 0},
      {"微软服务", "proxy", 12, 1, 0},
      {"游戏平台", "proxy", 15, 0, 0},
      {"常用国外网站", "proxy", 39, 2, 0},
      {"Google 中国服务 IP", "proxy", 0, 0, 20},
      {"苹果服务", "direct", 13, 0, 0},
      {"国内常用网站", "direct", 75, 4, 0},
      {"LAN", "direct", 2, 0, 11},
      {".cn 域名", "direct", 1, 0, 0},
  };
  const std::vector<json::Value>& rules = default_rules();
  ASSERT_EQ(rules.size(), std::size(rows));
  for (std::size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    const json::Value& rule = rules[i];
    EXPECT_EQ(rule_label_and_outbound(rule), std::make_pair(rows[i].label, rows[i].outbound));
    EXPECT_EQ(entries(rule, "domain_suffix"), rows[i].suffixes);
    EXPECT_EQ(entries(rule, "domain_keyword"), rows[i].keywords);
    EXPECT_EQ(entries(rule, "ip_cidr"), rows[i].cidrs);
    // Two keys besides the lists, plus one per non-empty list, so no rule holds an empty list or
    // any other key.
    EXPECT_EQ(rule.size(),
              2u + (rows[i].suffixes > 0) + (rows[i].keywords > 0) + (rows[i].cidrs > 0));
    for (const auto& [key, list] : rule.items()) {
      if (!list.is_array()) continue;
      for (const json::Value& entry : list) EXPECT_TRUE(entry.is_string()) << key;
    }
  }
  EXPECT_EQ(rules[11]["domain_suffix"], parsed(R"(["local","lan"])"));
  EXPECT_EQ(rules[11]["ip_cidr"], parsed(R"(["127.0.0.0/8","10.0.0.0/8","172.16.0.0/12",
      "192.168.0.0/16","100.64.0.0/10","169.254.0.0/16","17.0.0.0/8","224.0.0.0/4",
      "::1/128","fc00::/7","fe80::/10"])"));
  EXPECT_EQ(rules[12]["domain_suffix"], parsed(R"(["cn"])"));
  // The Telegram rule's eight CIDRs split into five IPv4 ones, counted as those without a colon,
  // and three IPv6 ones.
  std::size_t v4 = 0;
  for (const json::Value& cidr : rules[2]["ip_cidr"]) {
    v4 += cidr.get<std::string>().find(':') == std::string::npos;
  }
  EXPECT_EQ(v4, 5u);
}

TEST(DefaultRules, ProxiedLabelsOfTheBuiltInDocument) {
  // The labels come back in code-point order, and the Google IP rule is left out although its
  // outbound is proxy.
  EXPECT_EQ(proxied_default_labels(parsed(default_rules_document())),
            (std::vector<std::string>{"AI 服务", "Telegram", "常用国外网站", "微软服务", "流媒体",
                                      "游戏平台", "社交媒体", "谷歌服务"}));
}

TEST(DefaultRules, ProxiedLabelsReadOutboundsLoosely) {
  // A missing outbound counts as proxy, and outbounds match case-insensitively but untrimmed.
  // Empty labels, other outbounds, non-string outbounds, non-object entries and the Google IP
  // label are dropped, and the labels come back sorted, each once.
  const json::Value document = parsed(R"({"rules":[
    {"_label":"b"}, {"_label":"a","outbound":"PROXY"}, {"_label":"c","outbound":"Proxy"},
    {"_label":"","outbound":"proxy"}, {"_label":"d","outbound":"direct"},
    {"_label":"e","outbound":" proxy"}, {"_label":"a","outbound":7}, "x",
    {"_label":"Google 中国服务 IP","outbound":"proxy"}]})");
  EXPECT_EQ(proxied_default_labels(document), (std::vector<std::string>{"a", "b", "c"}));
  // A rules value that is not an array, or a document that is not an object, gives an empty list.
  EXPECT_TRUE(proxied_default_labels(parsed(R"({"rules":{}})")).empty());
  EXPECT_TRUE(proxied_default_labels(parsed("[]")).empty());
}

TEST(DefaultRules, BuiltInRulesSplitIntoTheBuiltInPart) {
  // Every built-in rule matches itself, so nothing is left for the user part.
  const RuleSplit split = split_rules_against_defaults(default_rules());
  EXPECT_TRUE(split.user_part.empty());
  EXPECT_EQ(split.builtin_part, default_rules());
}

TEST(DefaultRules, SplitAgainstDefaults) {
  const json::Value& ai = default_rules()[0];
  json::Value extended = ai;
  extended["domain_suffix"].push_back("added.test");
  json::Value added_only = ai;
  added_only["domain_suffix"] = parsed(R"(["added.test"])");
  added_only["domain_keyword"] = json::Value::array();

  json::Value direct_ai = ai;
  direct_ai["outbound"] = "direct";

  struct Row {
    std::string name;
    json::Value rule;
    std::vector<json::Value> user;
    std::vector<json::Value> builtin;
  };
  // A rule with a built-in label and outbound is split list by list. Entries found in the built-in
  // rule go to the built-in part and the rest go to the user part, which keeps emptied lists. A
  // different outbound sends the whole rule to the user part. A rule whose only other keys are
  // non-lists or unknown keys appears in neither part. Rules without label and outbound, or that
  // are not objects, pass to the user part unchanged.
  const std::vector<Row> rows = {
      {"equal to a built-in rule", ai, {}, {ai}},
      {"built-in rule plus one suffix", extended, {added_only}, {ai}},
      {"built-in label, other outbound", direct_ai, {direct_ai}, {}},
      {"only non-list and unknown keys",
       parsed(R"({"_label":"AI 服务","outbound":"proxy","domain":"x","note":[1]})"),
       {},
       {}},
      {"no label and outbound",
       parsed(R"({"domain":["a.test"]})"),
       {parsed(R"({"domain":["a.test"]})")},
       {}},
      {"not an object", parsed("42"), {parsed("42")}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RuleSplit split = split_rules_against_defaults({row.rule});
    EXPECT_EQ(split.user_part, row.user);
    EXPECT_EQ(split.builtin_part, row.builtin);
  }
}

TEST(DefaultRules, EntriesCompareByKind) {
  // A built-in rule with a numeric port never matches the same port as text.
  const json::Value rule = parsed(R"({"_label":"LAN","outbound":"direct",
      "domain_suffix":["lan"],"port":[443, "443"],"ip_cidr":["10.0.0.0/8", 10]})");
  // Lists the built-in LAN rule lacks, such as port, go wholly to the user part. Both parts keep
  // every list key, empty where no entry fell to them.
  const RuleSplit split = split_rules_against_defaults({rule});
  ASSERT_EQ(split.user_part.size(), 1u);
  ASSERT_EQ(split.builtin_part.size(), 1u);
  EXPECT_EQ(split.user_part[0]["port"], parsed(R"([443, "443"])"));
  EXPECT_EQ(split.user_part[0]["ip_cidr"], parsed("[10]"));
  EXPECT_EQ(split.user_part[0]["domain_suffix"], parsed("[]"));
  EXPECT_EQ(split.builtin_part[0]["ip_cidr"], parsed(R"(["10.0.0.0/8"])"));
  EXPECT_EQ(split.builtin_part[0]["port"], parsed("[]"));
}

TEST(DefaultRules, AsnRuleLines) {
  struct Row {
    std::string line;
    bool asn;
  };
  // The rule type is matched case-insensitively after trimming. IP-ASN and SRC-IP-ASN count, but
  // IP-ASN6 does not because the type must match as a whole.
  const Row rows[] = {
      {" ip-asn ,13335,PROXY", true}, {"SRC-IP-ASN", true}, {"IP-ASN6,1,PROXY", false},
      {"DOMAIN,a.test,PROXY", false}, {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(is_asn_rule_line(row.line), row.asn);
  }
}

}  // namespace
}  // namespace quelt::rules
