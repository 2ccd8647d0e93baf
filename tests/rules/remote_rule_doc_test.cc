/*
 * Tests parse_remote_rule_doc. It sorts a remote rule text into an engine and a format, and keeps
 * the engine-relevant subset of a config document. It normalises list and payload entries into
 * rule lines, filling the policy from the given action. It also sets counters and flags
 * (rules_in_doc, has_explicit_policy, uses_asn) and the top-level key order. Further tests cover
 * UTF-8 repair, the ASN flag, is_match_rule_value on both JSON value types, and a memory ceiling
 * on alias expansion.
 */
#include "rules/remote_rule_doc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/yaml.h"
#include "support/memory_ceiling.h"

namespace quelt::rules {
namespace {

using Lines = std::vector<std::string>;

// Parses YAML into an ordered value, and also accepts the JSON texts used here. A parse failure is
// recorded as a non-fatal test failure and an empty value is returned, so the comparison fails
// instead of dereferencing nothing.
json::OrderedValue ordered(std::string_view text) {
  auto value = yaml::read_ordered(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::OrderedValue();
}

TEST(ParseRemoteRuleDoc, Classification) {
  struct Row {
    std::string name;
    std::string text;
    RuleAction action;
    RuleDocEngine engine;
    RuleDocFormat format;
    Lines lines;
  };
  // P is the default action; its policy, PROXY, fills any line that names none.
  const auto P = RuleAction::Proxy;
  // YAML payload: bare scalars become DOMAIN or IP-CIDR rules with no-resolve, while 7 and ~ give
  // no line. In the anchored flow list the items split at commas: "a.test" and 1.5 become DOMAIN
  // rules and "DOMAIN" and true give none, and the alias under another key adds nothing. A broken
  // payload is reread as plain lines. DNS keys pick Singbox (servers) or Clash (nameserver), and
  // both at once is a tie that yields Unknown. A "---" separator is just a dropped line, and CRLF
  // endings are handled.
  const Row rows[] = {
      {"empty", "", P, RuleDocEngine::Unknown, RuleDocFormat::None, {}},
      {"blank", " \n\t ", P, RuleDocEngine::Unknown, RuleDocFormat::None, {}},
      {"JSON payload",
       R"({"payload":["DOMAIN-SUFFIX,site.test"]})",
       P,
       RuleDocEngine::Agnostic,
       RuleDocFormat::Payload,
       {"DOMAIN-SUFFIX,site.test,PROXY"}},
      {"YAML payload with bare values",
       "payload:\n  - site.test\n  - '10.0.0.0/8'\n  - 7\n  - ~\n",
       RuleAction::Direct,
       RuleDocEngine::Agnostic,
       RuleDocFormat::Payload,
       {"DOMAIN,site.test,DIRECT", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"}},
      {"anchored payload and an alias of it",
       "payload: &p [DOMAIN,a.test, 1.5, true]\nagain: *p\n",
       P,
       RuleDocEngine::Agnostic,
       RuleDocFormat::Payload,
       {"DOMAIN,a.test,PROXY", "DOMAIN,1.5,PROXY"}},
      {"payload broken after its first items, read as lines once",
       "payload:\n  - DOMAIN,a.test\n  - DOMAIN,b.test\n  - [x\n",
       P,
       RuleDocEngine::Agnostic,
       RuleDocFormat::List,
       {"DOMAIN,a.test,PROXY", "DOMAIN,b.test,PROXY"}},
      {"payload that is not a list, with clash keys",
       "payload: x\nmode: rule\n",
       P,
       RuleDocEngine::Clash,
       RuleDocFormat::Config,
       {}},
      {"sing-box dns",
       "dns:\n  servers: []\n  final: a\n",
       P,
       RuleDocEngine::Singbox,
       RuleDocFormat::Config,
       {}},
      {"clash dns",
       "dns:\n  nameserver: [1.1.1.1]\n",
       P,
       RuleDocEngine::Clash,
       RuleDocFormat::Config,
       {}},
      {"dns of both kinds ties",
       "dns:\n  servers: []\n  nameserver: []\n",
       P,
       RuleDocEngine::Unknown,
       RuleDocFormat::None,
       {}},
      {"no marker keys", "foo: bar", P, RuleDocEngine::Unknown, RuleDocFormat::None, {}},
      {"two documents",
       "DOMAIN,a.test,DIRECT\n---\nDOMAIN,b.test,DIRECT\n",
       P,
       RuleDocEngine::Agnostic,
       RuleDocFormat::List,
       {"DOMAIN,a.test,DIRECT", "DOMAIN,b.test,DIRECT"}},
      {"plain list",
       "# comment\r\nDOMAIN,a.test\r\n+.b.test\n\nbad line\n1.2.3.4\n",
       P,
       RuleDocEngine::Agnostic,
       RuleDocFormat::List,
       {"DOMAIN,a.test,PROXY", "DOMAIN-SUFFIX,b.test,PROXY",
        "IP-CIDR,1.2.3.4/32,PROXY,no-resolve"}},
      {"YAML list",
       "- DOMAIN,a.test,Proxy\n- MATCH,DIRECT\n",
       P,
       RuleDocEngine::Agnostic,
       RuleDocFormat::List,
       {"DOMAIN,a.test,Proxy", "MATCH,DIRECT"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RemoteRuleDoc doc = parse_remote_rule_doc(row.text, row.action);
    EXPECT_EQ(doc.engine, row.engine);
    EXPECT_EQ(doc.format, row.format);
    EXPECT_EQ(doc.lines, row.lines);
    // Config documents report their rule count elsewhere; these Config rows have no rules key, so
    // zero is expected.
    EXPECT_EQ(doc.rules_in_doc, row.format == RuleDocFormat::Config ? 0 : row.lines.size());
    // When nothing is recognised the document stays null, while list and payload formats leave an
    // empty object.
    if (row.format == RuleDocFormat::None) {
      EXPECT_TRUE(doc.document.is_null());
    }
    if (row.format == RuleDocFormat::List || row.format == RuleDocFormat::Payload) {
      EXPECT_EQ(doc.document, json::OrderedValue::object());
    }
  }
}

// From a Clash config only rules and sub-rules are kept in the document, but top_keys still lists
// every key in order, the numeric key 7 as text. Non-text 42 and the "# comment" entry are dropped
// from rules, and IP-ASN gains the DIRECT action policy. That leaves 2 rules.
TEST(ParseRemoteRuleDoc, ClashDocumentKeepsRulesAndSubRules) {
  const RemoteRuleDoc doc = parse_remote_rule_doc(R"(
proxy-groups:
  - {name: Media, type: select, proxies: [DIRECT]}
rules:
  - DOMAIN,a.test,Media
  - 42
  - "# comment"
  - IP-ASN,13335
sub-rules:
  s1: ["DOMAIN,b.test,DIRECT"]
rule-providers: {}
7: x
)",
                                                  RuleAction::Direct);
  EXPECT_EQ(doc.engine, RuleDocEngine::Clash);
  EXPECT_EQ(doc.format, RuleDocFormat::Config);
  EXPECT_EQ(doc.top_keys, (Lines{"proxy-groups", "rules", "sub-rules", "rule-providers", "7"}));
  EXPECT_EQ(doc.document, ordered(R"({"rules":["DOMAIN,a.test,Media","IP-ASN,13335,DIRECT"],
                                      "sub-rules":{"s1":["DOMAIN,b.test,DIRECT"]}})"));
  EXPECT_EQ(doc.rules_in_doc, 2u);
  // One rule naming its own policy is enough for has_explicit_policy, and IP-ASN sets uses_asn.
  EXPECT_TRUE(doc.has_explicit_policy);
  EXPECT_TRUE(doc.uses_asn);
  EXPECT_TRUE(doc.lines.empty());
}

TEST(ParseRemoteRuleDoc, ClashDocumentWithoutExplicitPolicy) {
  // Here no rule names a policy, so the flag stays false and the REJECT action fills the policy.
  const RemoteRuleDoc doc =
      parse_remote_rule_doc("mode: rule\nrules: [DOMAIN,a.test]\n", RuleAction::Reject);
  EXPECT_EQ(doc.document, ordered(R"({"rules":["DOMAIN,a.test,REJECT"]})"));
  EXPECT_FALSE(doc.has_explicit_policy);
  EXPECT_FALSE(doc.uses_asn);

  // A rules value that is not a list is kept as it is and counts as zero rules.
  const RemoteRuleDoc not_a_list =
      parse_remote_rule_doc("mode: rule\nrules: x\n", RuleAction::Proxy);
  EXPECT_EQ(not_a_list.document, ordered(R"({"rules":"x"})"));
  EXPECT_EQ(not_a_list.rules_in_doc, 0u);
}

// For sing-box, only route is kept, with its rules and rule_set but without final. inbounds and
// outbounds appear only in top_keys, and rules_in_doc counts the two route rules.
TEST(ParseRemoteRuleDoc, SingboxDocumentKeepsRouteRules) {
  const RemoteRuleDoc doc = parse_remote_rule_doc(R"({
    "inbounds": [], "outbounds": [],
    "route": {"rules": [{"domain": ["a.test"]}, {"ip_is_private": true}],
              "rule_set": [], "final": "proxy"}})",
                                                  RuleAction::Proxy);
  EXPECT_EQ(doc.engine, RuleDocEngine::Singbox);
  EXPECT_EQ(doc.top_keys, (Lines{"inbounds", "outbounds", "route"}));
  EXPECT_EQ(doc.document, ordered(R"({"route":{"rules":[{"domain":["a.test"]},
                                      {"ip_is_private":true}],"rule_set":[]}})"));
  EXPECT_EQ(doc.rules_in_doc, 2u);
  EXPECT_TRUE(doc.has_explicit_policy);
}

TEST(ParseRemoteRuleDoc, InvalidUtf8IsRepaired) {
  // The stray 0xff byte is replaced by U+FFFD, encoded in UTF-8 as EF BF BD.
  const RemoteRuleDoc doc = parse_remote_rule_doc("DOMAIN,a.test,G\xff\n", RuleAction::Proxy);
  EXPECT_EQ(doc.lines, Lines{"DOMAIN,a.test,G\xef\xbf\xbd"});
}

TEST(ParseRemoteRuleDoc, AsnListsAreMarked) {
  // SRC-IP-ASN marks the list as well as IP-ASN does.
  EXPECT_TRUE(parse_remote_rule_doc("DOMAIN,a.test\nSRC-IP-ASN,1", RuleAction::Proxy).uses_asn);
  EXPECT_FALSE(parse_remote_rule_doc("DOMAIN,a.test", RuleAction::Proxy).uses_asn);
}

TEST(IsMatchRuleValue, Table) {
  struct Row {
    json::Value value;
    bool match;
  };
  // The first field must be MATCH or FINAL, compared after trimming and without regard to case. A
  // longer word such as MATCHES, a number, or MATCH in the policy position does not count.
  const Row rows[] = {
      {" match ,PROXY", true}, {"FINAL", true},         {"MATCH", true},
      {"MATCHES,x", false},    {json::Value(3), false}, {"DOMAIN,a,MATCH", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(json::dump(row.value));
    EXPECT_EQ(is_match_rule_value(row.value), row.match);
    // Each row is checked both as a plain value and after conversion to an ordered value, so the
    // two overloads must agree.
    EXPECT_EQ(is_match_rule_value(json::OrderedValue(row.value)), row.match);
  }
}

// A payload of 40 anchored lists nested in one another, each followed by
// two aliases of a base list: the aliases pass the expansion budget only at
// the outer levels, while a copy of every anchored list would hold the sum
// over all levels. The document is refused within the ceiling and read as
// a plain list instead.
TEST(ParseRemoteRuleDoc, AliasesInNestedAnchoredListsStayWithinAMemoryCeiling) {
  // Without a working ceiling the test could not show the bound, so it is skipped.
  if (!quelt::testing::memory_ceiling_supported()) {
    GTEST_SKIP() << "an address-space ceiling cannot be set under AddressSanitizer";
  }
  // The base list holds 13,000 items.
  std::string text = "base: &b [DOMAIN,a.test";
  for (int i = 1; i < 13'000; ++i) text += ", DOMAIN,a.test";
  text += "]\npayload: ";
  for (int i = 0; i < 40; ++i) text += "&l" + std::to_string(i) + " [";
  text += "*b";
  for (int i = 0; i < 40; ++i) text += ", *b, *b]";
  text += "\n";
  // The ceiling is 512 << 20 bytes, that is 512 MiB. The text is parsed twice, once through
  // parse_remote_rule_doc and once through yaml::read_ordered, so the reader's own error can be
  // reported.
  const auto run = quelt::testing::run_with_memory_ceiling(std::size_t{512} << 20, [&] {
    const RemoteRuleDoc doc = parse_remote_rule_doc(text, RuleAction::Proxy);
    auto read = yaml::read_ordered(text);
    return (read ? std::string("read") : read.error().text()) + " / " +
           std::to_string(doc.lines.size()) + " lines";
  });
  // The run must have exited within the ceiling; otherwise its failure text is shown.
  ASSERT_TRUE(run.exited) << run.failure;
  // The reader's refusal names the payload line, and the fallback line count follows it in the
  // output.
  EXPECT_TRUE(run.output.starts_with("document expands beyond the size limit at line 2"))
      << run.output;
}

}  // namespace
}  // namespace quelt::rules
