/*
 * Tests the parsers for the section objects of the settings document: delay test, feature flags,
 * DNS, extra and user subscriptions, i18n and device limit. Each one takes a pointer where null
 * means absent, and it maps wrong types and out-of-range numbers to defaults, clamped values or no
 * section. Warnings go through the log, which LogCapture checks.
 */
#include "core/settings/settings_sections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

json::Value section_doc(std::string_view text) { return json::parse(text).value(); }

TEST(DelayTestSection, MethodUrlAndReductionRules) {
  testing::LogCapture logs;
  // The type is lower-cased to Https and the URL is trimmed. A percent of 150 is clamped to 100.
  // The text "no" leaves enabled at true. An http URL under the https type is kept, with a
  // warning.
  auto v = section_doc(R"({"method":{"type":"HTTPS","testUrl":"  http://probe.test/x "},
                   "delayReductionPercent":150,"autoSwitch":true,"enabled":"no"})");
  DelayTestSettings got = parse_delay_test_settings(&v);
  EXPECT_EQ(got.method, DelayTestMethod::Https);
  EXPECT_EQ(got.test_url, "http://probe.test/x");
  EXPECT_EQ(got.delay_reduction_percent, 100U);
  EXPECT_TRUE(got.auto_switch);
  EXPECT_TRUE(got.enabled);
  EXPECT_TRUE(logs.contains(
      "[DelayTest] ⚠ type=https 但 testUrl 是 http URL: http://probe.test/x (原样使用)"));

  // Ping uses no test URL, and a negative percent becomes 0.
  v = section_doc(R"({"method":{"type":"ping"},"delayReductionPercent":-5})");
  got = parse_delay_test_settings(&v);
  EXPECT_EQ(got.method, DelayTestMethod::Ping);
  EXPECT_EQ(got.test_url, "");
  EXPECT_EQ(got.delay_reduction_percent, 0U);

  // An unknown type falls back to Http with the default URL, and a fractional percent gives no
  // value.
  v = section_doc(R"({"method":{"type":"icmp"},"delayReductionPercent":12.5})");
  got = parse_delay_test_settings(&v);
  EXPECT_EQ(got.method, DelayTestMethod::Http);
  EXPECT_EQ(got.test_url, kDefaultDelayTestUrl);
  EXPECT_FALSE(got.delay_reduction_percent.has_value());
}

TEST(FeaturesSection, ShopResetTrafficAndTelegramBinding) {
  // shop false turns the shop off but leaves show_period_category at true.
  auto v = section_doc(R"({"shop":false,"coupon":false})");
  FeatureFlags flags = parse_feature_flags(&v, nullptr);
  EXPECT_FALSE(flags.shop.enable);
  EXPECT_TRUE(flags.shop.show_period_category);
  EXPECT_FALSE(flags.coupon);

  // The mode and threshold 0 come out as "threshold" and 1, and blank keywords are dropped. Of the
  // deposit amounts only 10 and 1 remain. The refresh hours saturate at the 32-bit maximum.
  v = section_doc(
      R"({"shop":{"resetTraffic":{"mode":"Hidden","threshold":0},"priorityKeywords":["a"," ",""]},
              "depositAmounts":[10,0,-1,2.5,"7",4294967297],"subscriptionAutoRefreshHours":99999999999})");
  flags = parse_feature_flags(&v, nullptr);
  EXPECT_EQ(flags.shop.reset_traffic.mode, "threshold");
  EXPECT_EQ(flags.shop.reset_traffic.threshold, 1U);
  EXPECT_EQ(flags.shop.priority_keywords, std::vector<std::string>{"a"});
  EXPECT_EQ(flags.deposit_amounts, (std::vector<std::uint32_t>{10, 1}));
  EXPECT_EQ(flags.subscription_auto_refresh_hours, 4294967295U);

  // A threshold given as the text "500" is capped at 100, and the text "55.5" comes out as 80.
  for (const auto& [threshold, expected] : {std::pair("500", 100U), std::pair("55.5", 80U)}) {
    v = section_doc(std::string(R"({"shop":{"resetTraffic":{"threshold":)") + threshold + "}}}");
    EXPECT_EQ(parse_feature_flags(&v, nullptr).shop.reset_traffic.threshold, expected);
  }
  // The binding flag comes from the telegram value. The boolean false turns it off, but the text
  // "false" does not.
  const auto telegram_off = section_doc(R"({"binding":false})");
  const auto telegram_text = section_doc(R"({"binding":"false"})");
  EXPECT_FALSE(parse_feature_flags(nullptr, &telegram_off).telegram_binding);
  EXPECT_TRUE(parse_feature_flags(nullptr, &telegram_text).telegram_binding);
}

TEST(DnsSection, AnObjectThatConfiguresNothingIsNoSection) {
  // An object that sets only a false flag configures nothing, so no section is returned.
  auto v = section_doc(R"({"proxyDnsDomesticFirst":false})");
  EXPECT_FALSE(parse_oss_dns_settings(&v).has_value());
  // Enabling DNS turns domestic-first on by default, and the blank nameserver is dropped.
  v = section_doc(R"({"enabled":true,"nameservers":["1.1.1.1",""]})");
  const auto dns = parse_oss_dns_settings(&v);
  ASSERT_TRUE(dns.has_value());
  EXPECT_TRUE(dns->proxy_dns_domestic_first);
  EXPECT_EQ(dns->nameservers, std::vector<std::string>{"1.1.1.1"});
}

TEST(SubscriptionSections, ExtraAndUserSubscriptionWords) {
  // The strategy is matched without case and stored as "keepExtra". A blank userScope becomes
  // "all". The blocklist is lower-cased, including the non-ASCII letter, and maxNodes is read from
  // text. The source without a url is dropped.
  auto v = section_doc(R"({"conflictStrategy":"KEEPEXTRA","userScope":"  ","nameBlocklist":["ÄB"],
                   "maxNodesPerSource":"300","planIds":[3],"sources":[{"name":"no url"},{"url":"https://x.test"}]})");
  const ExtraSubscriptionsConfig extra = parse_extra_subscriptions(&v);
  EXPECT_EQ(extra.conflict_strategy, "keepExtra");
  EXPECT_EQ(extra.user_scope, "all");
  EXPECT_EQ(extra.name_blocklist, std::vector<std::string>{"äb"});
  EXPECT_EQ(extra.max_nodes_per_source, 300U);
  EXPECT_EQ(extra.plan_ids, std::vector<std::int64_t>{3});
  ASSERT_EQ(extra.sources.size(), 1U);
  // A non-object section gives the defaults: keepPrimary with dedupe on.
  const auto number = section_doc("5");
  EXPECT_EQ(parse_extra_subscriptions(&number).conflict_strategy, "keepPrimary");
  EXPECT_TRUE(parse_extra_subscriptions(&number).dedupe);

  // The strategy is stored as "replaceAll", and a negative maxCount falls back to 5.
  v = section_doc(R"({"defaultStrategy":"REPLACEALL","maxCount":-1})");
  const UserSubscriptionPolicy policy = parse_user_subscription_policy(&v);
  EXPECT_EQ(policy.default_strategy, "replaceAll");
  EXPECT_EQ(policy.max_count, 5U);
}

TEST(I18nSection, UnsupportedFormsFallBackToTheNineDefaults) {
  // One unsupported locale replaces the whole list with the nine defaults, rather than being
  // filtered out. A fully supported list is kept in its given order.
  auto v = section_doc(R"({"supportedLocales":["zh-CN","xx"]})");
  EXPECT_EQ(parse_i18n_settings(&v).supported_locales.size(), 9U);
  v = section_doc(R"({"supportedLocales":["ja","en"],"enabled":false})");
  const I18nSettings i18n = parse_i18n_settings(&v);
  EXPECT_EQ(i18n.supported_locales, (std::vector<std::string>{"ja", "en"}));
  EXPECT_FALSE(i18n.enabled);
}

TEST(DeviceLimitSection, MissingOrWrongTypeIsAbsentWithAWarning) {
  testing::LogCapture logs;
  // Null and a non-object both give no value, and each logs its own cause.
  EXPECT_FALSE(parse_app_manage_config(nullptr).has_value());
  const auto text = section_doc(R"("x")");
  EXPECT_FALSE(parse_app_manage_config(&text).has_value());
  EXPECT_TRUE(
      logs.contains("parse_app_manage_config: 输入值为 None(顶层 deviceLimit 缺失) → 返回 None"));
  EXPECT_TRUE(
      logs.contains("parse_app_manage_config: 值不是 JSON object,实际 type=string → 返回 None"));

  // An empty object still gives a config: no report URLs, prefix "/rp", a 60-second interval,
  // reporting off and every encryption flag on.
  const auto empty = section_doc("{}");
  const auto defaults = parse_app_manage_config(&empty);
  ASSERT_TRUE(defaults.has_value());
  EXPECT_TRUE(defaults->report_urls.empty());
  EXPECT_EQ(defaults->report_prefix, "/rp");
  EXPECT_EQ(defaults->interval_seconds, 60U);
  EXPECT_FALSE(defaults->enabled);
  EXPECT_TRUE(defaults->encryption_enabled && defaults->encryption_path &&
              defaults->encryption_param);
}

TEST(DeviceLimitSection, EnabledWordsIntervalAndReportUrl) {
  struct Row {
    const char* enabled;
    bool expected;
  };
  // "TRUE" and 2 enable reporting, while "on", 0.5 and 0 do not.
  for (const Row& row : {Row{R"("TRUE")", true}, Row{"2", true}, Row{R"("on")", false},
                         Row{"0.5", false}, Row{"0", false}}) {
    SCOPED_TRACE(row.enabled);
    const auto v = section_doc(std::string(R"({"enabled":)") + row.enabled + "}");
    EXPECT_EQ(parse_app_manage_config(&v)->enabled, row.expected);
  }
  // An interval of 0 is raised to 1. The comma-joined reportUrl stays one entry and is not split.
  const auto v =
      section_doc(R"({"intervalSeconds":0,"reportUrl":"https://a.test,https://b.test"})");
  const auto settings = parse_app_manage_config(&v);
  EXPECT_EQ(settings->interval_seconds, 1U);
  EXPECT_EQ(settings->report_urls, std::vector<std::string>{"https://a.test,https://b.test"});
}

}  // namespace
}  // namespace quelt
