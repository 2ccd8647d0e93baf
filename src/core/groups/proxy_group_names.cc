/*
 * Classifies the names and types found in the engine's proxies document. Small static tables hold
 * the group types, the built-in policies and the exit-chain names. The exported tests compare
 * against them either after full Unicode lowercasing (types) or with ASCII case folding (names).
 * find_main_group combines these tests to choose the group that carries the node choice, and
 * group_label_key and leading_group_emoji split a group name into an icon and a label-table key.
 */
#include "core/groups/proxy_group_names.h"

#include <algorithm>
#include <span>

#include "platform/ascii_text.h"
#include "platform/unicode.h"
#include "rules/group_labels.h"

namespace quelt {
namespace {

// Stored in lowercase because is_proxy_group_type lowercases its input before an exact match.
constexpr std::array<std::string_view, 9> kGroupTypes = {"select",      "selector", "url-test",
                                                         "urltest",     "fallback", "load-balance",
                                                         "loadbalance", "relay",    "smart"};

constexpr std::array<std::string_view, 9> kBuiltinPolicies = {
    "pass",      "global",     "direct",      "reject",     "pass-rule",
    "proxy-udp", "compatible", "reject-drop", "custom-exit"};

constexpr std::array<std::string_view, 4> kExitChainGroups = {
    "CUSTOM-EXIT-NODE", "CUSTOM-EXIT-NODE-2", "custom-exit-2", "preproxy-in"};

bool iequals_any(std::string_view name, std::span<const std::string_view> names) {
  return std::ranges::any_of(names, [&](std::string_view n) { return ascii::iequals(name, n); });
}

// Byte-exact match; callers lowercase the text first.
bool is_one_of(std::string_view text, std::span<const std::string_view> names) {
  return std::ranges::find(names, text) != names.end();
}

bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

bool is_emoji_start(char32_t cp) {
  // Only the first decoded code point is tested; regional indicators are included so that a flag
  // counts as an emoji start.
  return (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x2300 && cp <= 0x23FF) ||
         (cp >= 0x2B00 && cp <= 0x2BFF) || (cp >= 0x2600 && cp <= 0x27BF) ||
         (cp >= 0x1F300 && cp <= 0x1FAFF) || is_regional_indicator(cp);
}

bool is_variation_selector(char32_t cp) { return cp == 0xFE0E || cp == 0xFE0F; }

const json::Value* proxies_of(const json::Value& document) {
  const json::Value* proxies = json::member(document, "proxies");
  return proxies != nullptr && proxies->is_object() ? proxies : nullptr;
}

bool is_selector_entry(const json::Value& entry) {
  return is_selector_type(proxies_entry_type(entry));
}

// The group has a direct member that is a node: no entry of its own, or one
// that is no group. Built-in policy members do not count.
bool has_node_member(const json::Value& group, const json::Value& proxies) {
  // A member is skipped when it is not a string or is a built-in policy. A name with no entry
  // counts as a node. Example: all ["DIRECT", "HK-01"] with no "HK-01" entry gives true; all
  // ["Auto"], where Auto is a url-test group, gives false.
  const json::Value* all = json::member(group, "all");
  if (all == nullptr || !all->is_array()) return false;
  for (const json::Value& member : *all) {
    if (!member.is_string()) continue;
    const std::string& name = member.get_ref<const std::string&>();
    if (is_builtin_policy_name(name)) continue;
    const auto entry = proxies.find(name);
    if (entry == proxies.end() || !is_proxy_group_type(proxies_entry_type(*entry))) return true;
  }
  return false;
}

}  // namespace

bool is_proxy_group_type(std::string_view type) {
  return is_one_of(unicode::to_lowercase(type), kGroupTypes);
}

bool is_selector_type(std::string_view type) {
  const std::string lower = unicode::to_lowercase(type);
  return lower == "select" || lower == "selector";
}

bool is_builtin_policy_name(std::string_view name) {
  // These are the lengths of the nine policy names (4 pass; 6 global, direct, reject; 9 pass-rule,
  // proxy-udp; 10 compatible; 11 reject-drop, custom-exit), so names of any other length skip the
  // scan.
  switch (name.size()) {
    case 4:
    case 6:
    case 9:
    case 10:
    case 11:
      return iequals_any(name, kBuiltinPolicies);
    default:
      return false;
  }
}

// The exit-chain names ignore ASCII case, but the "PreProxy-" prefix must match exactly.
bool is_internal_group_name(std::string_view name) {
  return is_builtin_policy_name(name) || iequals_any(name, kExitChainGroups) ||
         name.starts_with("PreProxy-");
}

bool is_hidden_group_name(std::string_view name) {
  // DIRECT is internal but stays visible in member lists.
  return is_internal_group_name(name) && !ascii::iequals(name, "direct");
}

std::string_view proxies_entry_type(const json::Value& entry) {
  const json::Value* type = json::member(entry, "type");
  // The returned view points into the entry, so it is valid only while the document lives.
  if (type == nullptr || !type->is_string()) return {};
  return type->get_ref<const std::string&>();
}

std::optional<std::string> find_main_group(const json::Value& document) {
  const json::Value* proxies = proxies_of(document);
  if (proxies == nullptr || proxies->empty()) return std::nullopt;
  // Candidates are tried in preference order. A candidate that exists but is not a selector, such
  // as a url-test "PROXY", is passed over.
  for (std::string_view candidate : kMainGroupCandidates) {
    const auto entry = proxies->find(std::string(candidate));
    if (entry != proxies->end() && is_selector_entry(*entry) &&
        !is_builtin_policy_name(candidate)) {
      return std::string(candidate);
    }
  }
  // The second pass visits selectors in name order. It remembers the first one as a fallback and
  // returns the first that has a node member. Example: "A" holds only groups and "B" holds a node,
  // so B is returned; if neither held a node, A would be.
  const std::string* first_selector = nullptr;
  for (const auto& [name, entry] : proxies->items()) {
    if (is_builtin_policy_name(name) || !is_selector_entry(entry)) continue;
    if (first_selector == nullptr) first_selector = &name;
    if (has_node_member(entry, *proxies)) return name;
  }
  if (first_selector != nullptr) return *first_selector;
  return std::nullopt;
}

std::optional<std::string> group_label_key(std::string_view name, bool is_main) {
  // The main flag and aliases are checked before the policy names.
  if (is_main || rules::is_main_group_alias(name)) return "group_label_main";
  if (ascii::iequals(name, "reject-drop") || ascii::iequals(name, "reject")) {
    return "group_label_reject";
  }
  if (ascii::iequals(name, "direct")) return "group_label_direct";
  if (ascii::iequals(name, "global")) return "group_label_global";

  // The emoji is stripped first, then any number of variation selectors, and the rest is trimmed
  // before the table lookup.
  std::string_view rest = name.substr(leading_group_emoji(name).size());
  while (!rest.empty()) {
    const auto c = unicode::decode_utf8_at(rest, 0);
    if (!c || !is_variation_selector(c->cp)) break;
    rest.remove_prefix(c->len);
  }
  const auto row = rules::lookup_group_label(unicode::trim(rest));
  // A table row without an i18n key gives none, the same as no row.
  if (!row || !row->i18n_key) return std::nullopt;
  return std::string(*row->i18n_key);
}

std::string leading_group_emoji(std::string_view name) {
  if (name.empty()) return {};
  const auto first = unicode::decode_utf8_at(name, 0);
  if (!first || !is_emoji_start(first->cp)) return {};
  std::size_t length = first->len;
  // The second character is taken only when it is also a regional indicator, so a lone indicator
  // stays one character.
  if (is_regional_indicator(first->cp) && length < name.size()) {
    const auto second = unicode::decode_utf8_at(name, length);
    if (second && is_regional_indicator(second->cp)) length += second->len;
  }
  return std::string(name.substr(0, length));
}

}  // namespace quelt
