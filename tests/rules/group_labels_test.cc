/*
 * Tests the table of known group labels and the name helpers around it. These cover formatting a
 * label into a group name with its emoji, exact lookup of a label's emoji, translation key and
 * kind, and recognizing aliases of the main proxy group. They also cover reducing a name to a
 * comparison key and mapping names from older configurations onto current targets.
 */
#include "rules/group_labels.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace quelt::rules {
namespace {

// Fifteen rows and fifteen distinct formatted names, so no two labels share a group name.
TEST(GroupLabels, TableHoldsFifteenDistinctGroupNames) {
  std::set<std::string> names;
  for (const GroupLabel& row : group_label_table()) names.insert(label_group_name(row.label));
  EXPECT_EQ(group_label_table().size(), 15u);
  EXPECT_EQ(names.size(), 15u);
}

TEST(GroupLabels, LabelGroupName) {
  struct Row {
    std::string label;
    std::string name;
  };
  // Known labels get their own emoji and a space. Any other text gets the folder emoji, unless it
  // already starts with it.
  const Row rows[] = {
      {"AI 服务", "🤖 AI 服务"},
      {"Telegram", "📲 Telegram"},
      {"Google 中国服务 IP", "🇨🇳 Google 中国服务 IP"},
      {".cn 域名", "📂 .cn 域名"},
      {"未知分类", "📂 未知分类"},
      {"📂 already", "📂 already"},
      // A formatted name is not a label: the lookup is exact.
      {"🤖 AI 服务", "📂 🤖 AI 服务"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(label_group_name(row.label), row.name);
  }
}

TEST(GroupLabels, LookupIsExact) {
  // Lookup is case-sensitive, so lower-case telegram finds nothing although Telegram is in the
  // table.
  EXPECT_FALSE(lookup_group_label("telegram"));
  const std::optional<GroupLabel> apple = lookup_group_label("Apple");
  ASSERT_TRUE(apple);
  EXPECT_EQ(apple->emoji, "🍎");
  EXPECT_EQ(apple->i18n_key, std::nullopt);
  EXPECT_EQ(apple->kind, LabelKind::Unproxied);
  EXPECT_EQ(lookup_group_label("Google 中国服务 IP")->kind, LabelKind::Ungrouped);
  EXPECT_EQ(lookup_group_label("游戏平台")->i18n_key, "group_label_games");
}

TEST(GroupLabels, MainGroupAliases) {
  struct Row {
    std::string name;
    bool alias;
  };
  // Surrounding spaces and letter case are ignored, and at most one space may sit between the
  // rocket emoji and its text.
  const Row rows[] = {
      {"PROXY", true},      {"  proxy ", true},   {"V2BOARD", true},      {"PROXY-UDP ", true},
      {"🚀节点选择", true},  {"🚀 节点选择", true}, {"🚀  节点选择", false}, {"节点 选择", false},
      {"🔰 国外流量", true}, {"proxies", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_main_group_alias(row.name), row.alias);
  }
}

TEST(GroupLabels, LabelKey) {
  struct Row {
    std::string name;
    std::string key;
  };
  // Emoji, spaces, punctuation and circled digits are dropped and letters lower-cased, so a name
  // with nothing else reduces to an empty key.
  const Row rows[] = {
      {"🚀 节点选择", "节点选择"},
      {"节点选择", "节点选择"},
      {"Google 中国服务 IP", "google中国服务ip"},
      {".cn 域名", "cn域名"},
      {"①直连", "直连"},
      {"⛔️ 广告拦截", "广告拦截"},
      {"ΣΑΣ", "σασ"},  // one character at a time: no word-final sigma
      {"🎉 ✨", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(label_key(row.name), row.key);
  }
}

TEST(GroupLabels, MapLegacyGroupName) {
  struct Row {
    std::string name;
    std::optional<std::string> result;
  };
  // Names with an empty key give nothing. Ad and direct names map to REJECT and DIRECT, and
  // Telegram names and known labels map to their formatted group name. Catch-all and region node
  // names map to the $app_name placeholder, and unknown words such as Media give nothing. The
  // unspaced AI name still maps.
  const Row rows[] = {
      {"", std::nullopt},           {"🎉 ✨", std::nullopt},        {"⛔️ 广告拦截", "REJECT"},
      {"广告", "REJECT"},           {"🎯 全球直连", "DIRECT"},     {"①直连", "DIRECT"},
      {"电报消息", "📲 Telegram"},   {"🐟 漏网之鱼", "$app_name"},  {"新加坡节点", "$app_name"},
      {"Telegram", "📲 Telegram"},   {"📲 Telegram", "📲 Telegram"}, {"🍎 Apple", "🍎 Apple"},
      {"AI服务", "🤖 AI 服务"}, {"Media", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(map_legacy_group_name(row.name), row.result);
  }
}

}  // namespace
}  // namespace quelt::rules
