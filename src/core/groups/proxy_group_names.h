#pragma once
// What the names and types in the engine's proxies document (GET /proxies)
// stand for: which entries are proxy groups, which names are built-in
// policies or internal groups of this client, which group is the main group
// carrying the user's node choice, and the icon and label key a group shows.
//
// The proxies document is {"proxies": {name: entry}}, an entry having
// "type" (compared lowercased), and for a group "all" (members in order)
// and "now" (the member in use). Scans visit the entries in ascending
// byte-wise order of their names.
//
// Pure functions; thread-safe. The name tests work on the bytes given
// (length first, ASCII case folding) and allocate nothing.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace quelt {

// The names the main group goes by, in order of preference, matched byte
// for byte. "PROXY-UDP" is a reserved policy name, so find_main_group never
// picks it.
inline constexpr std::array<std::string_view, 11> kMainGroupCandidates = {
    "PROXY",      "Proxy",     "proxy",    "🚀 节点选择", "🚀节点选择", "节点选择",
    "🔰 国外流量", "🔰国外流量", "国外流量", "V2Board",    "PROXY-UDP"};

// select, selector, url-test, urltest, fallback, load-balance, loadbalance,
// relay or smart, after full Unicode lowercasing.
[[nodiscard]] bool is_proxy_group_type(std::string_view type);
// select or selector, after full Unicode lowercasing.
[[nodiscard]] bool is_selector_type(std::string_view type);

// pass, global, direct, reject, pass-rule, proxy-udp, compatible,
// reject-drop or custom-exit, ASCII case ignored.
[[nodiscard]] bool is_builtin_policy_name(std::string_view name);
// A built-in policy name; CUSTOM-EXIT-NODE, CUSTOM-EXIT-NODE-2,
// custom-exit-2 or preproxy-in (ASCII case ignored); or a name beginning
// with "PreProxy-" exactly.
[[nodiscard]] bool is_internal_group_name(std::string_view name);
// The internal names except DIRECT (any case): names left out of group
// member lists.
[[nodiscard]] bool is_hidden_group_name(std::string_view name);

// The entry's "type" text; "" when it has none or is not an object.
[[nodiscard]] std::string_view proxies_entry_type(const json::Value& entry);

// The main group of a proxies document: the first candidate name present as
// a selector; else the first selector (by name, built-in names skipped)
// with a direct member that is a node (a member without an entry counts as
// one); else the first selector; none for a document without groups.
[[nodiscard]] std::optional<std::string> find_main_group(const json::Value& document);

// "group_label_main" for the main group or a main-group alias;
// "group_label_reject", "group_label_direct", "group_label_global" for
// those policies (reject-drop too); otherwise the label table's key of the
// name without its leading emoji, variation selectors and surrounding
// white space; none when that has no key.
[[nodiscard]] std::optional<std::string> group_label_key(std::string_view name, bool is_main);

// The name's first character when it is an emoji (both characters of a
// flag); empty otherwise. A variation selector after it is not included.
[[nodiscard]] std::string leading_group_emoji(std::string_view name);

}  // namespace quelt
