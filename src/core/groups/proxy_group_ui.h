#pragma once
// The core's view of the engine's proxy groups as front ends list them: one
// record per group, and the list with where it came from. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt {

// One proxy group. Its JSON form (the records of "group_data_cache.json")
// uses the camel-case keys named beside each field, in this order.
struct ProxyGroupUi {
  std::string name{};        // name: the group's key in the engine's /proxies
  std::string group_type{};  // groupType: the engine's type text, as sent
  std::string now{};         // now: the member in use; empty when unknown
  // all: the members in the group's order, without hidden names (DIRECT
  // stays).
  std::vector<std::string> all{};
  bool is_main = false;           // isMain: the main group, carrying the node choice
  bool is_builtin = false;        // isBuiltin: a built-in or reserved policy name
  bool is_user_selected = false;  // isUserSelected: `now` is the user's saved choice
  // nowLatencyMs: the group's own latest delay result; none when unknown or 0.
  std::optional<std::int32_t> now_latency_ms{};
  // displayOrder: 0 url-test groups, 100 selectors, 200 other groups.
  std::int32_t display_order = 0;
  std::string icon{};                      // icon: the name's leading emoji; may be empty
  std::optional<std::string> label_key{};  // labelKey: the i18n key of the group's label

  bool operator==(const ProxyGroupUi&) const = default;
};

enum class ProxyGroupSource : std::uint8_t {
  Live,   // "live": from the engine's control API
  Cache,  // "cache": from the group cache file
  Empty,  // "empty": neither answered
};

// "live", "cache" or "empty".
constexpr std::string_view proxy_group_source_name(ProxyGroupSource source) {
  switch (source) {
    case ProxyGroupSource::Live:
      return "live";
    case ProxyGroupSource::Cache:
      return "cache";
    case ProxyGroupSource::Empty:
      break;
  }
  return "empty";
}

struct ProxyGroupSnapshot {
  std::vector<ProxyGroupUi> groups{};  // in display order
  ProxyGroupSource source = ProxyGroupSource::Empty;
  // live: the engine's main group; cache: the first record marked main.
  std::optional<std::string> main_group{};

  bool operator==(const ProxyGroupSnapshot&) const = default;
};

}  // namespace quelt
