#include "subscription/subscription_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::subscription {
namespace {

TEST(SubscriptionFormat, DisplayNames) {
  EXPECT_EQ(display_name(SubscriptionFormat::Base64), "Base64");
  EXPECT_EQ(display_name(SubscriptionFormat::ClashYaml), "Clash YAML");
  EXPECT_EQ(display_name(SubscriptionFormat::SingBoxJson), "sing-box JSON");
  EXPECT_EQ(display_name(SubscriptionFormat::Sip008), "SIP008");
  EXPECT_EQ(display_name(SubscriptionFormat::UriList), "URI List");
}

TEST(DetectFormat, FirstMatchingRuleWins) {
  struct Row {
    std::string text;
    SubscriptionFormat format;
  };
  const std::vector<Row> rows = {
      {R"({"outbounds": []})", SubscriptionFormat::SingBoxJson},
      {R"([{"name": "x", "outbounds": 1}])", SubscriptionFormat::SingBoxJson},
      {R"({"servers": []})", SubscriptionFormat::Sip008},
      {R"({"version": 1})", SubscriptionFormat::SingBoxJson},
      {R"([{"server": "h"}])", SubscriptionFormat::Sip008},
      {"proxies:\n  - {name: a}", SubscriptionFormat::ClashYaml},
      {"port: 7890\nproxies:", SubscriptionFormat::ClashYaml},
      {"ss://a@h:1#proxies: x", SubscriptionFormat::ClashYaml},
      {"Proxies:\n  - x", SubscriptionFormat::Base64},
      {"proxies :\n  - x", SubscriptionFormat::Base64},
      {"# comment\n  vmess://abc  \nother", SubscriptionFormat::UriList},
      {"VMESS://abc\nVLESS://def", SubscriptionFormat::Base64},
      {"dm1lc3M6Ly9hYmM=", SubscriptionFormat::Base64},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(detect_format(row.text), row.format);
  }
}

}  // namespace
}  // namespace quelt::subscription
