/*
 * Tests parse_app_settings, which turns one settings document's text into an optional settings
 * record, and extract_sspanel_metron_raw, which pulls one section back out as text. Unusable
 * documents (blank, empty object or null, no apiSettings, no url list, broken JSON, oversized)
 * give no value, and each logs its own line, which LogCapture collects. A document with an empty
 * url list is accepted and filled with defaults. The remaining cases trace derived fields, the
 * dropping of non-http(s) URLs and header values HTTP cannot carry, the endpoint cap, and the
 * compact text of the raw section.
 */
#include "core/settings/app_settings_parse.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "core/cli_support.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

TEST(AppSettingsParse, UnusableDocumentsGiveNoSettingsWithTheirLine) {
  struct Row {
    std::string text;
    const char* line;
  };
  // "{}" and "null" log the same message, so both count as an empty seed. The keys list is printed
  // sorted ("a", "b") even though the input has them as b, a. Only the padding of the last row
  // already equals kMaxAppSettingsDocumentBytes, so the JSON around it pushes the document over
  // the limit.
  const Row rows[] = {
      {"  \n ",
       "INFO proxy_ffi::quelt_core::app_settings: [AppSettings] parse_app_settings: 空字符串 "
       "seed,返回 default"},
      {"{}", "[AppSettings] parse_app_settings: 空对象 seed,返回 default"},
      {"null", "[AppSettings] parse_app_settings: 空对象 seed,返回 default"},
      {"[1]", "[AppSettings] parse_app_settings: 缺 apiSettings 字段 keys=None"},
      {"7", "[AppSettings] parse_app_settings: 缺 apiSettings 字段 keys=None"},
      {R"({"b":1,"a":2})", R"(缺 apiSettings 字段 keys=Some(["a", "b"]))"},
      {R"({"apiSettings":{"key":"k"}})", "apiSettings.urls 缺失或非数组 走 bundled 兜底"},
      {R"({"apiSettings":{"urls":"u"}})", "apiSettings.urls 缺失或非数组 走 bundled 兜底"},
      {R"({"apiSettings":{}})", "apiSettings.urls 缺失或非数组 走 bundled 兜底"},
      {R"({"apiSettings":)", "顶层 JSON 解析失败 err=EOF while parsing a value"},
      {"{\"apiSettings\":{\"urls\":[]}," + std::string(kMaxAppSettingsDocumentBytes, ' ') + "}",
       "文档超过 1 MiB 上限"},
  };
  for (const Row& row : rows) {
    // The trace is cut to 40 characters because the oversize row is larger than the limit.
    SCOPED_TRACE(row.text.substr(0, 40));
    testing::LogCapture logs;
    EXPECT_FALSE(parse_app_settings(row.text).has_value());
    // at(0) assumes the parse logged at least one event, so the failure message can show the first
    // captured line.
    EXPECT_TRUE(logs.contains(row.line)) << testing::LogCapture::render_line(logs.events().at(0));
  }
}

// An empty urls array is accepted, unlike a missing or non-array one. Every other section then
// takes its parse default, and the missing deviceLimit is reported through the log.
TEST(AppSettingsParse, AnEmptyUrlListGivesEveryParseDefault) {
  testing::LogCapture logs;
  const auto settings = parse_app_settings(R"({"apiSettings":{"urls":[]}})");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->panel_type, "tessvar");
  EXPECT_EQ(settings->api_settings.subscription_prefix, "/sub");
  EXPECT_EQ(settings->primary_api_url, "");
  EXPECT_FALSE(settings->app_manage.has_value());
  EXPECT_FALSE(settings->dns.has_value());
  EXPECT_TRUE(settings->notices.fetch_from_panel && settings->notices.popup_once);
  EXPECT_EQ(settings->i18n.supported_locales.size(), 9U);
  EXPECT_TRUE(logs.contains("输入值为 None(顶层 deviceLimit 缺失)"));
}

TEST(AppSettingsParse, DerivedApiUrlsAndTopLevelScalars) {
  // The UI locale is shared process-wide state that other tests change, so it is set here first.
  set_panel_ui_locale("zh");
  const auto settings = parse_app_settings(R"({
    "apiSettings":{"urls":[{"url":"https://a.test","isSubscription":true},{"url":"https://b.test"}]},
    "panelType":"","engine":" MiHoMo ","siteIdentifier":"  site ",
    "subscriptionParams":" a=1 &b=2& c ",
    "telegram":{"groupUrl":"https://t.me/g","channelUrl":"https://t.me/c"},"socialMedia":[],
    "clashRulesUrl":[{"url":"https://r.test"}],
    "sspanelMetronConfig":{"shop":[], "x":1}})");
  ASSERT_TRUE(settings.has_value());
  // The entry marked isSubscription goes to subscription_api_urls, and the other URL becomes
  // primary. In the second document only a subscription URL exists, so it serves as primary.
  EXPECT_EQ(settings->primary_api_url, "https://b.test");
  EXPECT_EQ(settings->subscription_api_urls, std::vector<std::string>{"https://a.test"});
  // An explicit empty panelType string stays empty. The number 5 in the second document is the
  // wrong type and falls back to "tessvar".
  EXPECT_EQ(settings->panel_type, "");
  EXPECT_EQ(settings->engine, "mihomo");
  EXPECT_EQ(settings->site_identifier, "site");
  // Text params are split on '&' and trimmed, and "c" is dropped for having no '='. The array form
  // in the second document keeps " c=2" untrimmed and drops blanks, non-strings and items without
  // '='.
  EXPECT_EQ(settings->subscription_params, (std::vector<std::string>{"a=1", "b=2"}));
  // The telegram object adds a group entry and a channel entry to the empty socialMedia list, and
  // the group entry comes first.
  ASSERT_EQ(settings->social_media.size(), 2U);
  EXPECT_EQ(settings->social_media[0].url, "https://t.me/g");
  EXPECT_EQ(settings->social_media[0].icon, "telegram");
  EXPECT_EQ(settings->clash_rules_urls.size(), 1U);
  EXPECT_EQ(settings->sspanel_metron_raw, R"({"shop":[],"x":1})");

  const auto only_subscriptions = parse_app_settings(
      R"({"apiSettings":{"urls":[{"url":"https://a.test","isSubscription":true}]},"panelType":5,
          "clashRulesUrls":"x","clashRulesUrl":[{"url":"https://r.test"}],
          "subscriptionParams":["a=1",""," no","b",3," c=2"]})");
  EXPECT_EQ(only_subscriptions->primary_api_url, "https://a.test");
  EXPECT_EQ(only_subscriptions->panel_type, "tessvar");
  // A wrong-typed clashRulesUrls empties the list, even though a valid clashRulesUrl is also
  // present.
  EXPECT_TRUE(only_subscriptions->clash_rules_urls.empty());
  EXPECT_EQ(only_subscriptions->subscription_params, (std::vector<std::string>{"a=1", " c=2"}));
  // A site identifier made only of spaces gives an absent value, not an empty string.
  EXPECT_FALSE(parse_app_settings(R"({"apiSettings":{"urls":[]},"siteIdentifier":"  "})")
                   ->site_identifier.has_value());
}

// The count for apiSettings is 2 because it covers both the ftp endpoint and the file subscription
// URL. Each dropped quick-link or delay-test URL falls back to empty or to the default, and the
// header value and user agent that contain line breaks are removed.
TEST(AppSettingsParse, OutsideUrlsMustBeHttpAndHeadersFitHttp) {
  testing::LogCapture logs;
  const auto settings = parse_app_settings(R"json({
    "apiSettings":{"urls":[{"url":"ftp://a.test"},{"url":"https://b.test"}],
                   "subscriptionUrls":["https://s.test","file:///etc/passwd"]},
    "quickLinks":{"url":"javascript:alert(1)"},
    "delayTest":{"method":{"testUrl":"gopher://x"}},
    "customHeaders":[{"key":"X-A","value":"a\r\nb"},{"key":"X-B","value":"ok"}],
    "customUserAgent":"ua\n"})json");
  ASSERT_TRUE(settings.has_value());
  ASSERT_EQ(settings->api_settings.urls.size(), 1U);
  EXPECT_EQ(settings->primary_api_url, "https://b.test");
  EXPECT_EQ(settings->api_settings.subscription_urls, std::vector<std::string>{"https://s.test"});
  EXPECT_TRUE(settings->quick_links.source.empty());
  EXPECT_EQ(settings->delay_test.test_url, kDefaultDelayTestUrl);
  ASSERT_EQ(settings->custom_headers.size(), 1U);
  EXPECT_EQ(settings->custom_headers[0].key, "X-B");
  EXPECT_EQ(settings->custom_user_agent, "");
  EXPECT_TRUE(logs.contains("[AppSettings] 非 http(s) URL 已忽略 section=apiSettings count=2"));
  EXPECT_TRUE(logs.contains("[AppSettings] 非 http(s) URL 已忽略 section=quickLinks count=1"));
  EXPECT_TRUE(logs.contains("[AppSettings] 非 http(s) URL 已忽略 section=delayTest count=1"));
}

TEST(AppSettingsParse, AtMostThirtyTwoEndpoints) {
  std::string urls;
  // Doubled braces in the fmt pattern produce literal JSON braces; the loop builds 40 endpoints,
  // more than the cap.
  for (int i = 0; i < 40; ++i)
    urls += (i ? "," : "") + fmt::format(R"({{"url":"https://e{}.test"}})", i);
  const auto settings = parse_app_settings(R"({"apiSettings":{"urls":[)" + urls + "]}}");
  EXPECT_EQ(settings->api_settings.urls.size(), kMaxApiEndpoints);
}

TEST(AppSettingsParse, RawSspanelSectionIsTheObjectsCompactText) {
  // Whitespace is removed and keys come out sorted ("b", "a" becomes "a", "b"). A non-object
  // section or a non-object document gives no value.
  EXPECT_EQ(extract_sspanel_metron_raw(R"({"sspanelMetronConfig":{ "b" : 1, "a":[ ] }})"),
            R"({"a":[],"b":1})");
  EXPECT_FALSE(extract_sspanel_metron_raw(R"({"sspanelMetronConfig":"https://s.test"})"));
  EXPECT_FALSE(extract_sspanel_metron_raw("[]"));
  testing::LogCapture logs;
  EXPECT_FALSE(extract_sspanel_metron_raw("{"));
  EXPECT_TRUE(logs.contains("[AppSettings] extract_sspanel_metron_raw: JSON 解析失败 "));
}

}  // namespace
}  // namespace quelt
