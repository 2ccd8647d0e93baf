/*
 * Holds the constant label table, the main-group aliases and the group names of older templates,
 * and answers lookups over them. label_group_name builds a label's group name from its row's
 * emoji, or the folder emoji for a label outside the table. label_key reduces any name to
 * lower-cased letters and digits, so that names with different decoration compare equal.
 * map_legacy_group_name keys the incoming name and scans the legacy names first, then the labels'
 * group names; key_tables keys both lists once, on first use. Because the legacy scan comes first,
 * a legacy name that is also a label (广告, 广告拦截) yields its legacy result.
 */
#include "rules/group_labels.h"

#include <array>
#include <utility>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace quelt::rules {
namespace {

// The emoji for labels outside the table; two rows use it as well, so both kinds of label get the
// same prefix.
constexpr std::string_view kFolder = "📂";

constexpr std::array<GroupLabel, 15> kLabels = {{
    {"AI 服务", "🤖", "group_label_ai", LabelKind::Grouped},
    {"流媒体", "📺", "group_label_streaming", LabelKind::Grouped},
    {"Telegram", "📲", "group_label_telegram", LabelKind::Grouped},
    {"社交媒体", "💬", "group_label_social", LabelKind::Grouped},
    {"谷歌服务", "🌐", "group_label_google", LabelKind::Grouped},
    {"微软服务", "🪟", "group_label_microsoft", LabelKind::Grouped},
    {"游戏平台", "🎮", "group_label_games", LabelKind::Grouped},
    {"常用国外网站", "🌍", "group_label_foreign_sites", LabelKind::Grouped},
    {"Google 中国服务 IP", "🇨🇳", "group_label_google_cn", LabelKind::Ungrouped},
    {"苹果服务", "🍎", "group_label_apple", LabelKind::Unproxied},
    {"Apple", "🍎", std::nullopt, LabelKind::Unproxied},
    {"广告", "⛔️", std::nullopt, LabelKind::Unproxied},
    {"广告拦截", "⛔️", std::nullopt, LabelKind::Unproxied},
    {"国内常用网站", "📂", "group_label_domestic_sites", LabelKind::Unproxied},
    {".cn 域名", "📂", "group_label_cn_domains", LabelKind::Unproxied},
}};

// Names are trimmed and compared with ASCII case ignored, so " PROXY " matches "proxy"; the
// non-ASCII aliases must match byte for byte after the trim.
constexpr std::array<std::string_view, 9> kMainAliases = {
    "proxy",     "v2board",   "proxy-udp",  "节点选择",   "国外流量",
    "🚀节点选择", "🔰国外流量", "🚀 节点选择", "🔰 国外流量",
};

struct LegacyName {
  std::string_view name;
  std::string_view result;  // empty: the Telegram label group name
};

// In the order the lookups test them; no two names share a key.
constexpr std::array<LegacyName, 15> kLegacyNames = {{
    {"广告", "REJECT"},
    {"直连", "DIRECT"},
    {"电报消息", ""},
    {"广告拦截", "REJECT"},
    {"全球直连", "DIRECT"},
    {"漏网之鱼", "$app_name"},
    {"自动选择", "$app_name"},
    {"故障转移", "$app_name"},
    {"负载均衡", "$app_name"},
    {"其他节点", "$app_name"},
    {"香港节点", "$app_name"},
    {"台湾节点", "$app_name"},
    {"日本节点", "$app_name"},
    {"美国节点", "$app_name"},
    {"新加坡节点", "$app_name"},
}};

// A label_key computed ahead of time, and the value a lookup returns when a name's key equals it.
struct KeyedName {
  std::string key;
  std::string result;
};

// Keys of the legacy names, then of the labels: computed once, read by
// every lookup.
struct KeyTables {
  std::vector<KeyedName> legacy;
  std::vector<KeyedName> labels;
};

// A function-local static: the first call builds the tables exactly once, even with concurrent
// callers, and later calls only read them.
const KeyTables& key_tables() {
  static const KeyTables tables = [] {
    KeyTables built;
    for (const LegacyName& entry : kLegacyNames) {
      std::string result(entry.result);
      // An empty result stands for the Telegram label's group name; it is computed from the table
      // here rather than written into kLegacyNames.
      if (result.empty()) result = label_group_name("Telegram");
      built.legacy.push_back({label_key(entry.name), std::move(result)});
    }
    for (const GroupLabel& row : kLabels) {
      // Each label is keyed through its full group name, emoji included; label_key drops the emoji
      // and blanks, so "AI服务", "AI 服务" and "🤖 AI 服务" all key as "ai服务" and map to "🤖 AI 服务".
      built.labels.push_back({label_key(row.label), label_group_name(row.label)});
    }
    return built;
  }();
  return tables;
}

}  // namespace

std::span<const GroupLabel> group_label_table() { return kLabels; }

std::optional<GroupLabel> lookup_group_label(std::string_view label) {
  for (const GroupLabel& row : kLabels) {
    if (row.label == label) return row;
  }
  return std::nullopt;
}

std::string label_group_name(std::string_view label) {
  const std::optional<GroupLabel> row = lookup_group_label(label);
  const std::string_view emoji = row ? row->emoji : kFolder;
  // Only this emoji is tested, so "📂 Foo" stays as it is and "Foo" becomes "📂 Foo"; "🤖 AI 服务" is
  // not in the table and so becomes "📂 🤖 AI 服务".
  if (label.starts_with(emoji)) return std::string(label);
  std::string name;
  name.reserve(emoji.size() + 1 + label.size());
  name.append(emoji).append(" ").append(label);
  return name;
}

bool is_main_group_alias(std::string_view name) {
  const std::string_view trimmed = unicode::trim(name);
  for (std::string_view alias : kMainAliases) {
    if (ascii::iequals(trimmed, alias)) return true;
  }
  return false;
}

std::string label_key(std::string_view name) {
  // Invalid bytes are replaced before decoding; if decoding fails anyway, the key stays empty and
  // matches nothing in map_legacy_group_name.
  const std::string valid = unicode::from_utf8_lossy(name);
  const auto code_points = unicode::decode_utf8(valid);
  std::string key;
  if (!code_points) return key;
  for (char32_t cp : *code_points) {
    // Enclosed alphanumerics are skipped, so a name decorated with ① keys the same as the bare
    // name.
    if (cp >= 0x2460 && cp <= 0x24FF) continue;
    if (!unicode::is_alphanumeric(cp)) continue;
    // ASCII goes through the ASCII table: "Telegram" keys as "telegram".
    if (cp < 0x80) {
      key.push_back(ascii::to_lower(static_cast<char>(cp)));
      continue;
    }
    // One character at a time: the mapping of a lone character, without the
    // word-final sigma rule a whole-text mapping would apply.
    std::string one;
    unicode::append_utf8(one, cp);
    key += unicode::to_lowercase(one);
  }
  return key;
}

std::optional<std::string> map_legacy_group_name(std::string_view name) {
  const std::string key = label_key(name);
  // A name with no letters or digits, only blanks, emoji or punctuation, maps to nothing and is
  // never compared.
  if (key.empty()) return std::nullopt;
  const KeyTables& tables = key_tables();
  for (const KeyedName& entry : tables.legacy) {
    if (entry.key == key) return entry.result;
  }
  for (const KeyedName& entry : tables.labels) {
    if (entry.key == key) return entry.result;
  }
  return std::nullopt;
}

}  // namespace quelt::rules
