/*
 * Tests the parsers for single list items and small sections: custom headers, extra subscription
 * sources, notices, the pre-proxy block, telegram, clash rule sources, official websites and
 * invite URLs. Each parser reads an already parsed JSON value, and several of them lower-case,
 * trim or default fields, so the cases pin those normalisations.
 */
#include "core/settings/list_sections.h"

#include <gtest/gtest.h>

#include <string>

#include "core/cli_support.h"
#include "platform/json.h"

namespace quelt {
namespace {

// Fixtures must be valid JSON, because value() is taken without a check.
json::Value list_doc(std::string_view text) { return json::parse(text).value(); }

TEST(ListSections, CustomHeadersNeedAKeyHttpCanCarry) {
  struct Row {
    const char* item;
    std::optional<std::string> scope;  // none: skipped
  };
  // A missing or empty scope becomes "all". An item with no key, a key containing a space, or a
  // value containing CR LF is skipped, while a tab inside a value is accepted.
  const Row rows[] = {
      {R"({"key":"a","value":"b"})", "all"},
      {R"({"key":"a","scope":""})", "all"},
      {R"({"key":"a","scope":"subscription"})", "subscription"},
      {R"({"value":"b"})", std::nullopt},
      {R"({"key":"X-A","value":"b\r\nInjected: 1"})", std::nullopt},
      {R"({"key":"bad key","value":"b"})", std::nullopt},
      {R"({"key":"X-A","value":"tab\tok"})", "all"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    const auto header = parse_custom_header(list_doc(row.item));
    ASSERT_EQ(header.has_value(), row.scope.has_value());
    if (header) {
      EXPECT_EQ(header->scope, *row.scope);
    }
  }
}

TEST(ListSections, ExtraSubscriptionSourceReadsItsOwnFields) {
  // Platforms are lower-cased and the number is dropped. The string "false" does not disable the
  // source. maxNodes is read from decimal text. Header entries with a blank key or a non-string
  // value are dropped, and the kept ones get the scope "subscription".
  const auto source = parse_extra_subscription_source(list_doc(
      R"({"url":"https://x.test","platforms":["Linux","ANDROID",5],"enabled":"false","maxNodes":"300",
          "headers":{"X-A":"v"," ":"w","X-B":5}})"));
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->platforms, (std::vector<std::string>{"linux", "android"}));
  EXPECT_TRUE(source->enabled);
  EXPECT_EQ(source->max_nodes, 300U);
  ASSERT_EQ(source->headers.size(), 1U);
  EXPECT_EQ(source->headers[0].key, "X-A");
  EXPECT_EQ(source->headers[0].scope, "subscription");
  EXPECT_FALSE(parse_extra_subscription_source(list_doc(R"({"name":"n"})")).has_value());
}

TEST(ListSections, SmallObjectsAndRecords) {
  set_panel_ui_locale("zh");
  // Under the zh locale, a title that has only "en" still resolves to "T", and show defaults to
  // true. A non-object notice gives no value.
  const auto notice = parse_notice(list_doc(R"({"title":{"en":"T"}})"));
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->title, "T");
  EXPECT_TRUE(notice->show);
  EXPECT_FALSE(parse_notice(list_doc("3")).has_value());

  // "TRUE" and 1 both read as true. Object nodes are stored as compact text with sorted keys,
  // while the string and number nodes are dropped.
  auto v = list_doc(R"({"enabled":"TRUE","forced":1,"nodes":[{"b":1,"a":"x"},"t",2]})");
  const PreProxySection pre = parse_pre_proxy_section(&v);
  EXPECT_TRUE(pre.enabled);
  EXPECT_TRUE(pre.forced);
  EXPECT_EQ(pre.nodes, std::vector<std::string>{R"({"a":"x","b":1})"});
  v = list_doc(R"({"enabled":"yes"})");
  EXPECT_FALSE(parse_pre_proxy_section(&v).enabled);

  // A non-object telegram value gives the defaults: binding on and no group URL.
  v = list_doc(R"("x")");
  const TelegramConfig telegram = parse_telegram_config(&v);
  EXPECT_TRUE(telegram.binding);
  EXPECT_TRUE(telegram.group_url.empty());
}

TEST(ListSections, RuleSourcesNormaliseModeAndPriority) {
  // Mode is trimmed and lower-cased, and priority is lower-cased. A non-string mode becomes
  // "merge", priority defaults to "high", and an item without a url gives no value.
  const auto replace =
      parse_clash_rules_source(list_doc(R"({"url":"u","mode":" Replace ","priority":"LOW"})"));
  ASSERT_TRUE(replace.has_value());
  EXPECT_EQ(*replace,
            (ClashRulesSource{.url = "u", .name = "", .mode = "replace", .priority = "low"}));
  const auto merge = parse_clash_rules_source(list_doc(R"({"url":"v","mode":3})"));
  EXPECT_EQ(*merge,
            (ClashRulesSource{.url = "v", .name = "", .mode = "merge", .priority = "high"}));
  EXPECT_FALSE(parse_clash_rules_source(list_doc(R"({"mode":"replace"})")).has_value());
}

TEST(ListSections, WebsitesAndInviteUrlsDefaultTheirPaths) {
  // Websites fill an empty or missing registerPath with "/#/register" and ignore "path". Invite
  // URLs take "path" as their register path. A non-array value gives an empty list.
  auto v = list_doc(
      R"([{"url":"https://w.test","registerPath":""},{"url":"https://p.test","path":"/p"}])");
  const auto sites = parse_official_websites(&v);
  ASSERT_EQ(sites.size(), 2U);
  EXPECT_EQ(sites[0].register_path, "/#/register");
  EXPECT_EQ(sites[1].register_path, "/#/register");
  EXPECT_EQ(sites[0].param, "code");
  const auto invites = parse_invite_urls(&v);
  ASSERT_EQ(invites.size(), 2U);
  EXPECT_EQ(invites[0].register_path, "/#/register");
  EXPECT_EQ(invites[1].register_path, "/p");
  v = list_doc(R"({"url":"https://w.test"})");
  EXPECT_TRUE(parse_official_websites(&v).empty());
}

}  // namespace
}  // namespace quelt
