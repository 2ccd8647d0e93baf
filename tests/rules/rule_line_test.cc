/*
 * Tests the rule-line helpers. split_rule_line splits at commas outside parentheses, and
 * rule_line_policy reads a rule's policy field. normalize_remote_rule_line cleans, checks and
 * completes one remote line, or refuses it. valid_number_list checks port and DSCP value lists,
 * and canonical_builtin_policy upper-cases only built-in policy names.
 */
#include "rules/rule_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quelt::rules {

// gtest finds this printer by argument-dependent lookup, so it must live in the type's own
// namespace rather than the unnamed one.
void PrintTo(const NormalizedRuleLine& rule, std::ostream* os) {
  *os << '"' << rule.line << "\" explicit=" << rule.explicit_policy;
}

namespace {

TEST(SplitRuleLine, SplitsOutsideParentheses) {
  using Fields = std::vector<std::string>;
  struct Row {
    std::string line;
    Fields fields;
  };
  // Fields are not trimmed, and an empty line is one empty field. A trailing comma adds an empty
  // last field, and a stray ")" does not stop later splits. An unclosed "(" keeps every later
  // comma inside one field.
  const Row rows[] = {
      {"", {""}},
      {"a,", {"a", ""}},
      {" DOMAIN , a.test ,P", {" DOMAIN ", " a.test ", "P"}},
      {"AND,((DOMAIN,a),(NETWORK,UDP)),REJECT", {"AND", "((DOMAIN,a),(NETWORK,UDP))", "REJECT"}},
      {"a),b,c", {"a)", "b", "c"}},
      {"(a,b", {"(a,b"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(split_rule_line(row.line), row.fields);
  }
}

TEST(RuleLinePolicy, ReadsThePolicyField) {
  struct Row {
    std::string line;
    std::optional<std::string> policy;
  };
  // For MATCH and FINAL, matched after trimming and without regard to case, the policy is the
  // second field; for other rules it is the third. The value is trimmed, and a rule too short to
  // have one gives no policy.
  const Row rows[] = {
      {"MATCH,Proxy", "Proxy"},        {"DOMAIN,a.test, Proxy ", "Proxy"},
      {"DOMAIN,a.test", std::nullopt}, {"AND,((DOMAIN,a),(NETWORK,UDP)),REJECT", "REJECT"},
      {" final ,DIRECT", "DIRECT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(rule_line_policy(row.line), row.policy);
  }
}

TEST(NormalizeRemoteRuleLine, Table) {
  struct Row {
    std::string input;
    RuleAction action;
    std::optional<NormalizedRuleLine> output;
  };
  auto kept = [](std::string line, bool explicit_policy) {
    return std::optional<NormalizedRuleLine>(NormalizedRuleLine{std::move(line), explicit_policy});
  };
  const std::optional<NormalizedRuleLine> dropped;
  const auto P = RuleAction::Proxy;
  // List dashes, quotes and trailing "#" or "//" comments are removed. A "#" cuts even inside a
  // value: "tag#1" leaves "tag" with no policy, so PROXY is filled in. Built-in policies are
  // upper-cased and marked explicit. A bare IP in IP-CIDR gains /32 or /128, and IP-CIDR6 always
  // gains /128. A missing policy goes before the no-resolve or src option and is not explicit.
  // Bare domains, "+.", "*." and "." prefixes, and bare addresses become rules. Out-of-range
  // ports, DSCP 64 and unknown networks drop the line.
  const Row rows[] = {
      {"- DOMAIN-SUFFIX,web.test,Proxy # note", P, kept("DOMAIN-SUFFIX,web.test,Proxy", true)},
      {"'DOMAIN,site.test,direct'", P, kept("DOMAIN,site.test,DIRECT", true)},
      {"\"DOMAIN,site.test, reject-drop \"", P, kept("DOMAIN,site.test,REJECT-DROP", true)},
      {"MATCH,reject-drop", P, kept("MATCH,REJECT-DROP", true)},
      {"MATCH,", P, dropped},
      {"IP-CIDR,192.168.1.1,Proxy", P, kept("IP-CIDR,192.168.1.1/32,Proxy", true)},
      {"IP-CIDR,2001:db8::1,Proxy", P, kept("IP-CIDR,2001:db8::1/128,Proxy", true)},
      {"IP-CIDR6,10.0.0.1,Proxy", P, kept("IP-CIDR6,10.0.0.1/128,Proxy", true)},
      {"IP-CIDR,not-an-ip,Proxy", P, kept("IP-CIDR,not-an-ip,Proxy", true)},
      {"DOMAIN,site.test", RuleAction::Reject, kept("DOMAIN,site.test,REJECT", false)},
      {"IP-CIDR,10.0.0.0/8,no-resolve", P, kept("IP-CIDR,10.0.0.0/8,PROXY,no-resolve", false)},
      {"IP-CIDR, 1.2.3.0/24 ,no-resolve", RuleAction::Direct,
       kept("IP-CIDR,1.2.3.0/24,DIRECT,no-resolve", false)},
      {"SRC-IP-CIDR,1.2.3.4,src", P, kept("SRC-IP-CIDR,1.2.3.4,PROXY,src", false)},
      {"DST-PORT,80/443/8000-9000,Proxy", P, kept("DST-PORT,80/443/8000-9000,Proxy", true)},
      {"DST-PORT,70000,Proxy", P, dropped},
      {"DST-PORT,9000-80,Proxy", P, kept("DST-PORT,9000-80,Proxy", true)},
      {"DSCP,63,DIRECT", P, kept("DSCP,63,DIRECT", true)},
      {"DSCP,64,DIRECT", P, dropped},
      {"NETWORK,UDP,REJECT", P, kept("NETWORK,UDP,REJECT", true)},
      {"NETWORK,icmp,REJECT", P, dropped},
      {"URL-REGEX,abc,REJECT", P, dropped},
      {"DOMAIN,,Proxy", P, dropped},
      {"AND,((DOMAIN,a.test),(NETWORK,UDP))", P,
       kept("AND,((DOMAIN,a.test),(NETWORK,UDP)),PROXY", false)},
      {"(DOMAIN,a.test)", P, dropped},
      {"SUB-RULE,(NETWORK,tcp),sub1", P, kept("SUB-RULE,(NETWORK,tcp),sub1", true)},
      {"domain-suffix,a.test,Proxy", P, kept("domain-suffix,a.test,Proxy", true)},
      {"DOMAIN, a.test ,My Group", P, kept("DOMAIN, a.test ,My Group", true)},
      {"+.site.test", P, kept("DOMAIN-SUFFIX,site.test,PROXY", false)},
      {"*.site.test", P, kept("DOMAIN-SUFFIX,site.test,PROXY", false)},
      {".site.test", P, kept("DOMAIN-SUFFIX,site.test,PROXY", false)},
      {"1.2.3.4", P, kept("IP-CIDR,1.2.3.4/32,PROXY,no-resolve", false)},
      {"2001:db8::1", P, kept("IP-CIDR6,2001:db8::1/128,PROXY,no-resolve", false)},
      {"10.0.0.0/8", RuleAction::Direct, kept("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", false)},
      {"2001:db8::/+32", P, kept("IP-CIDR6,2001:db8::/+32,PROXY,no-resolve", false)},
      {"10.0.0.0/33", P, dropped},
      {"01.2.3.4", P, kept("DOMAIN,01.2.3.4,PROXY", false)},  // not an address: a name
      {"+.", P, dropped},
      {"bad_domain", P, dropped},
      {"a_b.site.test", P, kept("DOMAIN,a_b.site.test,PROXY", false)},
      {"site.test.", P, dropped},
      {"DOMAIN-KEYWORD,tag#1,Proxy", P, kept("DOMAIN-KEYWORD,tag,PROXY", false)},
      {"// comment", P, dropped},
      {"; comment", P, dropped},
      {"# comment", P, dropped},
      {"DOMAIN,a.test,Proxy // why", P, kept("DOMAIN,a.test,Proxy", true)},
      {"   ", P, dropped},
      {"''", P, dropped},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(normalize_remote_rule_line(row.input, row.action), row.output);
  }
}

TEST(ValidNumberList, Table) {
  struct Row {
    std::string value;
    std::uint32_t maximum;
    bool valid;
  };
  // "*" means any value. Slash-separated items may carry spaces, and empty items are skipped. A
  // lone sign, an open range or a range with two dashes is refused, while a reversed range passes.
  // Bounds are inclusive: 4294967295 passes at that maximum and 4294967296 does not.
  const Row rows[] = {
      {"*", 63, true},
      {" 80 / 443 /", 65535, true},
      {"/", 63, true},
      {"+5", 63, true},
      {"+", 63, false},
      {"-", 63, false},
      {"1-", 63, false},
      {"5-1", 63, true},
      {"1-2-3", 63, false},
      {"64", 63, false},
      {"4294967296", 4294967295u, false},
      {"4294967295", 4294967295u, true},
      {"1a", 63, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(valid_number_list(row.value, row.maximum), row.valid);
  }
}

// The policy is trimmed and upper-cased only when it names a built-in. A group name such as "
// Proxy " keeps its spaces, and a line with no policy field, even "direct" alone, is returned
// unchanged.
TEST(CanonicalBuiltinPolicy, RewritesOnlyBuiltInNames) {
  EXPECT_EQ(canonical_builtin_policy("DOMAIN,a, pass "), "DOMAIN,a,PASS");
  EXPECT_EQ(canonical_builtin_policy("MATCH,compatible"), "MATCH,COMPATIBLE");
  EXPECT_EQ(canonical_builtin_policy("DOMAIN,a, Proxy "), "DOMAIN,a, Proxy ");
  EXPECT_EQ(canonical_builtin_policy("DOMAIN,a"), "DOMAIN,a");
  EXPECT_EQ(canonical_builtin_policy("direct"), "direct");
}

}  // namespace
}  // namespace quelt::rules
