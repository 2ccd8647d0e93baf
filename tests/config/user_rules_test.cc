/*
 * Tests the conversion of user rule JSON objects into mihomo rule lines, together with the address
 * helpers it relies on. `user_rules_to_mihomo` appends to an existing vector, picks the target
 * from the outbound, the label and the context's label groups, and writes lines in a fixed order
 * of condition types. `host_to_cidr`, `split_rule_host_port` and `cidr_rule_type` normalise and
 * classify addresses and are tested directly with tables of inputs.
 */
#include "config/user_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::config {
namespace {

// Each row shows the output order: for example, domain comes before rule_set, which comes before
// process_name, whatever the JSON key order. A reject outbound overrides a label. An unknown
// label, a custom outbound name, or a non-string outbound falls back to main_target. Non-array
// fields and non-string elements are skipped. GEOIP and IP-CIDR lines get no-resolve. An ip_port
// entry becomes an AND rule only for an IP with a port from 1 up.
TEST(UserRulesToMihomo, WritesLinesInConditionOrder) {
  const LabelGroupMap groups = {{"Google", "🔍 Google"}};
  const UserRuleContext context{.label_groups = groups, .main_target = "PROXY"};
  struct Row {
    std::string rule;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {R"({"outbound":"DIRECT","domain_suffix":["a.com","b.com"]})",
       {"DOMAIN-SUFFIX,a.com,DIRECT", "DOMAIN-SUFFIX,b.com,DIRECT"}},
      {R"({"outbound":"Block","domain":["ads.example"]})", {"DOMAIN,ads.example,REJECT"}},
      {R"({"outbound":"reject","_label":"Google","domain":["x"]})", {"DOMAIN,x,REJECT"}},
      {R"({"_label":"Google","geosite":["google"]})", {"GEOSITE,google,🔍 Google"}},
      {R"({"_label":"Other","outbound":"my-group","domain_keyword":["kw"]})",
       {"DOMAIN-KEYWORD,kw,PROXY"}},
      {R"({"outbound":7,"_label":["Google"],"process_name":["curl"]})",
       {"PROCESS-NAME,curl,PROXY"}},
      {R"({"geoip":["cn"],"outbound":"direct","domain_suffix":["x.cn"]})",
       {"DOMAIN-SUFFIX,x.cn,DIRECT", "GEOIP,cn,DIRECT,no-resolve"}},
      {R"({"ip_cidr":["10.0.0.0/8","2001:db8::/32","not-an-ip"]})",
       {"IP-CIDR,10.0.0.0/8,PROXY,no-resolve", "IP-CIDR6,2001:db8::/32,PROXY,no-resolve",
        "IP-CIDR,not-an-ip,PROXY,no-resolve"}},
      {R"({"ip_port":["[::1]:53","127.0.0.1:0","example.com:80","10.0.0.1/24:443",5]})",
       {"AND,((IP-CIDR6,::1/128),(DST-PORT,53)),PROXY",
        "AND,((IP-CIDR,10.0.0.1/24),(DST-PORT,443)),PROXY"}},
      {R"({"port":[443,"8080 ",-1,1.5,"  ",true]})",
       {"DST-PORT,443,PROXY", "DST-PORT,8080,PROXY", "DST-PORT,,PROXY"}},
      {R"({"process_name":["curl"],"rule_set":["geosite-cn"],"domain_suffix":"a.com",)"
       R"("domain":[1,"d.example"]})",
       {"DOMAIN,d.example,PROXY", "RULE-SET,geosite-cn,PROXY", "PROCESS-NAME,curl,PROXY"}},
      {R"({"outbound":"direct"})", {}},
      {R"(["domain","x"])", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    // Seeding the vector with "FIRST" checks that lines are appended and existing rules are left
    // untouched; an empty expected list means nothing is appended.
    std::vector<std::string> rules = {"FIRST"};
    user_rules_to_mihomo(context, rules, json::parse(row.rule).value());
    std::vector<std::string> expected = {"FIRST"};
    expected.insert(expected.end(), row.expected.begin(), row.expected.end());
    EXPECT_EQ(rules, expected);
  }
}

// Addresses are trimmed, IPv6 is lowercased and zero runs compressed (a single zero group is left
// as it is), and /32 or /128 is added when no prefix is given. A prefix may carry spaces and a
// leading "+", but must not exceed the family's width. Leading-zero octets, hostnames and empty
// text give nullopt.
TEST(HostToCidr, NormalisesAddresses) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"10.0.0.1", "10.0.0.1/32"},
      {" 2001:DB8:0:0:0:0:0:1 ", "2001:db8::1/128"},
      {" 10.0.0.0 / +8 ", "10.0.0.0/8"},
      {"::/128", "::/128"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4/128"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3/128"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7/128"},
      {"10.0.0.0/33", std::nullopt},
      {"::/129", std::nullopt},
      {"10.0.0.0/256", std::nullopt},
      {"10.0.0.1/abc", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(host_to_cidr(text), expected);
  }
}

// An IPv6 address needs brackets before the port, and the port must be 1–65535 with an optional
// "+". A missing port, an empty port or a hostname gives nullopt.
TEST(SplitRuleHostPort, AcceptsAddressAndPort) {
  const std::vector<std::pair<std::string, std::optional<HostPortCidr>>> rows = {
      {"[::1]:53", HostPortCidr{"::1/128", 53}},
      {" 1.2.3.4:+80 ", HostPortCidr{"1.2.3.4/32", 80}},
      {"1.2.3.4:65535", HostPortCidr{"1.2.3.4/32", 65535}},
      {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4:0", std::nullopt},
      {"1.2.3.4:", std::nullopt},
      {"1.2.3.4:+", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]x53", std::nullopt},
      {"host:80", std::nullopt},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(split_rule_host_port(text), expected);
  }
}

// Only IPv6 text, trimmed and with or without a prefix, yields IP-CIDR6; anything else, even
// unparsable text, falls back to IP-CIDR.
TEST(CidrRuleType, ByAddressFamily) {
  EXPECT_EQ(cidr_rule_type("::1/128"), "IP-CIDR6");
  EXPECT_EQ(cidr_rule_type(" fe80::1 /64"), "IP-CIDR6");
  EXPECT_EQ(cidr_rule_type("1.2.3.4"), "IP-CIDR");
  EXPECT_EQ(cidr_rule_type("junk"), "IP-CIDR");
}

}  // namespace
}  // namespace quelt::config
