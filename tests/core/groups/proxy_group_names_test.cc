/*
 * Tests the proxy-group classifiers. These decide which engine type strings count as groups or
 * selectors, which names are built-in policies, internal or hidden, and how the main group is
 * picked from an engine /proxies document. They also cover which label key and leading emoji a
 * group name yields. Each table row runs under SCOPED_TRACE so a failing row is named in the
 * output.
 */
#include "core/groups/proxy_group_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace quelt {
namespace {

// Dereferences the parse result unchecked, so every literal passed here must be valid JSON.
json::Value document(const char* text) { return *json::parse(text); }

TEST(ProxyGroupNames, ClassifiesTypesAndNames) {
  // Matching ignores case and accepts both engine spellings, such as URLTest and url-test.
  // "selectors" is rejected, so a name that merely starts with a type does not match.
  for (const char* type : {"Selector", "SELECT", "select", "URLTest", "url-test", "Fallback",
                           "LoadBalance", "load-balance", "Relay", "Smart"}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(is_proxy_group_type(type));
  }
  for (const char* type : {"Direct", "Reject", "Shadowsocks", "", "selectors"}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(is_proxy_group_type(type));
  }
  EXPECT_TRUE(is_selector_type("Selector"));
  EXPECT_FALSE(is_selector_type("URLTest"));

  struct Row {
    std::string name;
    bool builtin, internal, hidden;
  };
  // Built-in names match in any case, as DIRECT and direct show. DIRECT is built-in and internal
  // but not hidden, unlike Reject and GLOBAL. The PreProxy- prefix matches only in its exact case,
  // while custom-exit-node matches in both cases. The empty name is nothing.
  const std::vector<Row> rows = {
      {"Pass-Rule", true, true, true},
      {"PROXY-UDP", true, true, true},
      {"drop", false, false, false},
      {"proxy", false, false, false},
      {"DIRECT", true, true, false},
      {"direct", true, true, false},
      {"Reject", true, true, true},
      {"GLOBAL", true, true, true},
      {"PreProxy-hk", false, true, true},
      {"preproxy-hk", false, false, false},
      {"PREPROXY-IN", false, true, true},
      {"custom-exit-node", false, true, true},
      {"CUSTOM-EXIT-NODE-2", false, true, true},
      {"", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_builtin_policy_name(row.name), row.builtin);
    EXPECT_EQ(is_internal_group_name(row.name), row.internal);
    EXPECT_EQ(is_hidden_group_name(row.name), row.hidden);
  }
}

TEST(ProxyGroupNames, FindsTheMainGroup) {
  struct Row {
    const char* label;
    const char* document;
    std::optional<std::string> main;
  };
  // Rows in order: PROXY wins over an earlier emoji-named selector. A URLTest named PROXY does not
  // qualify. Built-in names never qualify. A selector with a member that is not a group beats an
  // earlier selector that lists only groups. Otherwise the first selector wins. A member with no
  // entry of its own counts as a node. A proxies value that is not an object, or an empty one,
  // gives nullopt.
  const std::vector<Row> rows = {
      {"the first candidate wins",
       R"({"proxies":{"🚀 节点选择":{"type":"Selector","all":["n"]},"PROXY":{"type":"Selector","all":["n"]}}})",
       "PROXY"},
      {"a candidate must be a selector",
       R"({"proxies":{"PROXY":{"type":"URLTest","all":["n"]},"Proxy":{"type":"Selector","all":["n"]}}})",
       "Proxy"},
      {"built-in names never qualify",
       R"({"proxies":{"GLOBAL":{"type":"Selector","all":["n"]},"PROXY-UDP":{"type":"Selector","all":["n"]},"n":{"type":"Shadowsocks"}}})",
       std::nullopt},
      {"a selector with a node beats an earlier selector of groups",
       R"({"proxies":{"G1":{"type":"Selector","all":["U"]},"G2":{"type":"Selector","all":["DIRECT","U","n"]},"U":{"type":"URLTest","all":["n"]},"n":{"type":"Vmess"}}})",
       "G2"},
      {"else the first selector",
       R"({"proxies":{"G1":{"type":"Selector","all":["U"]},"U":{"type":"URLTest","all":["n"]}}})",
       "G1"},
      {"a member without an entry counts as a node",
       R"({"proxies":{"A":{"type":"Selector","all":["U"]},"B":{"type":"Selector","all":["ghost"]},"U":{"type":"URLTest"}}})",
       "B"},
      {"no proxies object", R"({"proxies":[]})", std::nullopt},
      {"empty proxies", R"({"proxies":{}})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(find_main_group(document(row.document)), row.main);
  }
}

TEST(ProxyGroupNames, LabelKeysAndIcons) {
  struct Row {
    std::string name;
    bool is_main;
    std::optional<std::string> key;
  };
  // is_main forces the main key whatever the name. Other keys come from the name itself, including
  // names with a leading emoji. Names with no known key, such as a region or an ads group, give
  // nullopt.
  const std::vector<Row> rows = {
      {"节点选择", false, "group_label_main"},      {"anything", true, "group_label_main"},
      {"Reject-Drop", false, "group_label_reject"}, {"direct", false, "group_label_direct"},
      {"Global", false, "group_label_global"},      {"Telegram", false, "group_label_telegram"},
      {"🤖 AI 服务", false, "group_label_ai"},  {"🇭🇰 香港", false, std::nullopt},
      {"⛔️ 广告", false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(group_label_key(row.name, row.is_main), row.key);
  }

  // A flag made of two code points is returned whole. A trailing U+FE0F variation selector is left
  // out. A name that does not start with an emoji gives an empty string, and so does a UTF-8
  // sequence cut short.
  EXPECT_EQ(leading_group_emoji("🇭🇰 香港"), "🇭🇰");
  EXPECT_EQ(leading_group_emoji("☁\uFE0F cloud"), "☁");
  EXPECT_EQ(leading_group_emoji("Telegram"), "");
  EXPECT_EQ(leading_group_emoji("香港"), "");
  EXPECT_EQ(leading_group_emoji(""), "");
  EXPECT_EQ(leading_group_emoji("\xF0\x9F"), "");  // cut inside a character
}

}  // namespace
}  // namespace quelt
