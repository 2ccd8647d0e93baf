/*
 * Builds the proxy-group list that front ends show. list_proxy_groups tries the in-memory burst
 * cache first. Failing that, it fetches the engine's proxies document, turns it into records with
 * build_live_snapshot, and saves them to the group cache file; when the engine gives nothing it
 * falls back to that file. Either way, the saved selections are laid over the records by
 * mark_user_selected_groups, and a non-empty result goes back into the burst cache. The burst
 * cache's mutex is held only to read or replace it. Records are sorted by display order, then by
 * name.
 */
#include "core/groups/proxy_group_snapshot.h"

#include <algorithm>
#include <string>

#include "core/engine_entries.h"
#include "core/groups/group_control_requests.h"
#include "core/groups/group_data_cache.h"
#include "core/groups/group_selection_store.h"
#include "core/groups/proxy_group_names.h"
#include "core/quelt_core.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "rules/group_labels.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::proxy_groups";
constexpr std::string_view kMethod = "list_proxy_groups";

log::Field method_field() { return {"method", kMethod}; }

// Hidden internal names are dropped while DIRECT is kept; non-string members are skipped and the
// order is kept.
std::vector<std::string> visible_members(const json::Value& entry) {
  std::vector<std::string> members;
  const json::Value* all = json::member(entry, "all");
  if (all == nullptr || !all->is_array()) return members;
  members.reserve(all->size());
  for (const json::Value& member : *all) {
    if (!member.is_string()) continue;
    const std::string& name = member.get_ref<const std::string&>();
    if (!is_hidden_group_name(name)) members.push_back(name);
  }
  return members;
}

// The last history entry's delay: an integer of 0 or more whose low 32 bits
// read as a signed value; 0 counts as no result.
std::optional<std::int32_t> latest_delay(const json::Value& entry) {
  const json::Value* history = json::member(entry, "history");
  if (history == nullptr || !history->is_array() || history->empty()) return std::nullopt;
  const auto delay = json::non_negative_integer(json::member(history->back(), "delay"));
  if (!delay) return std::nullopt;
  const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(*delay));
  if (value == 0) return std::nullopt;
  return value;
}

std::string now_of(const json::Value& entry) {
  const json::Value* now = json::member(entry, "now");
  return now != nullptr && now->is_string() ? now->get<std::string>() : std::string();
}

ProxyGroupUi group_record(const std::string& name, const json::Value& entry, std::string_view type,
                          const std::optional<std::string>& main_group) {
  // Only an exact name match is main; with no main group, no record is.
  const bool is_main = main_group && *main_group == name;
  return ProxyGroupUi{.name = name,
                      .group_type = std::string(type),
                      .now = now_of(entry),
                      .all = visible_members(entry),
                      .is_main = is_main,
                      .is_builtin = is_builtin_policy_name(name),
                      .is_user_selected = false,
                      .now_latency_ms = latest_delay(entry),
                      .display_order = group_display_order(type),
                      .icon = leading_group_emoji(name),
                      .label_key = group_label_key(name, is_main)};
}

// The saved member for a group: under its own name, else for a main-group
// alias under the first candidate name that has one.
const std::string* saved_member(const GroupSelections& selections, const std::string& name) {
  // A group's own saved entry comes first. A main-group alias with no entry of its own takes the
  // saved entry of the first candidate in preference order, such as "PROXY" when that one is
  // saved.
  if (const auto own = selections.find(name); own != selections.end()) return &own->second;
  if (!rules::is_main_group_alias(name)) return nullptr;
  for (std::string_view candidate : kMainGroupCandidates) {
    const auto saved = selections.find(std::string(candidate));
    if (saved != selections.end()) return &saved->second;
  }
  return nullptr;
}

ProxyGroupSnapshot live_snapshot(QueltCore& core, const json::Value& document) {
  ProxyGroupSnapshot snapshot = build_live_snapshot(document);
  // The file is written before selections are applied, so it holds the engine's own "now". A write
  // failure is only logged, and the snapshot is still returned.
  if (auto saved = save_group_data_cache(core, snapshot.groups); !saved) {
    log::warn(kTarget, "代理组缓存写盘失败", {{"error", to_string(saved.error())}, method_field()});
  }
  mark_user_selected_groups(snapshot.groups, load_group_selections(core));
  log::info(kTarget, "✓ 代理组快照取自 Clash API",
            {{"groups", snapshot.groups.size()}, {"source", "live"}, method_field()});
  return snapshot;
}

// The cache file's list with the label keys and built-in flags of today's
// rules; none when there is no usable file.
std::optional<ProxyGroupSnapshot> cached_snapshot(QueltCore& core) {
  auto groups = load_group_data_cache(core);
  if (!groups) return std::nullopt;
  ProxyGroupSnapshot snapshot{.groups = std::move(*groups), .source = ProxyGroupSource::Cache};
  for (ProxyGroupUi& group : snapshot.groups) {
    group.label_key = group_label_key(group.name, group.is_main);
    group.is_builtin = is_builtin_policy_name(group.name);
    // The main group becomes the first record flagged main, in file order.
    if (group.is_main && !snapshot.main_group) snapshot.main_group = group.name;
  }
  mark_user_selected_groups(snapshot.groups, load_group_selections(core));
  log::info(kTarget, "✓ 代理组快照取自本地缓存",
            {{"groups", snapshot.groups.size()}, {"source", "cache"}, method_field()});
  return snapshot;
}

std::optional<ProxyGroupSnapshot> fresh_burst_cache(QueltCore& core) {
  const auto cache = lock_recover(core.proxy_groups_burst_cache, "proxy_groups_burst_cache");
  if (!*cache) return std::nullopt;
  const auto now = core.monotonic_now();
  const auto stored_at = (*cache)->stored_at;
  // The cache answers while its age is under the window; a stored_at later than now also answers.
  // Example with a 200 ms window: stored at 1000 ms, a call at 1150 ms is answered from the cache,
  // but one at 1200 ms refetches.
  if (stored_at <= now && now - stored_at >= core.options().proxy_groups.burst_window) {
    return std::nullopt;
  }
  // A copy is returned, so the cache keeps its snapshot.
  return (*cache)->snapshot;
}

}  // namespace

std::int32_t group_display_order(std::string_view type) {
  const std::string lower = unicode::to_lowercase(type);
  // Lowercased first, so "URL-Test" also gets 0.
  if (lower == "url-test" || lower == "urltest") return 0;
  if (lower == "select" || lower == "selector") return 100;
  return 200;
}

void sort_proxy_groups(std::vector<ProxyGroupUi>& groups) {
  std::ranges::stable_sort(groups, [](const ProxyGroupUi& a, const ProxyGroupUi& b) {
    if (a.display_order != b.display_order) return a.display_order < b.display_order;
    return a.name < b.name;
  });
}

ProxyGroupSnapshot build_live_snapshot(const json::Value& document) {
  ProxyGroupSnapshot snapshot{.source = ProxyGroupSource::Live,
                              .main_group = find_main_group(document)};
  const json::Value* proxies = json::member(document, "proxies");
  // Without a proxies object the snapshot has no groups, and find_main_group has already returned
  // none.
  if (proxies == nullptr || !proxies->is_object()) return snapshot;
  for (const auto& [name, entry] : proxies->items()) {
    const std::string_view type = proxies_entry_type(entry);
    // Entries of any other type, or with no type, are skipped.
    if (!is_proxy_group_type(type)) continue;
    snapshot.groups.push_back(group_record(name, entry, type, snapshot.main_group));
  }
  sort_proxy_groups(snapshot.groups);
  return snapshot;
}

void mark_user_selected_groups(std::vector<ProxyGroupUi>& groups,
                               const GroupSelections& selections) {
  for (ProxyGroupUi& group : groups) {
    const std::string* saved = saved_member(selections, group.name);
    // The saved member must appear in the visible member list. A choice that is no longer offered,
    // or is a hidden name, leaves the group untouched.
    if (saved == nullptr || std::ranges::find(group.all, *saved) == group.all.end()) continue;
    group.now = *saved;
    group.is_user_selected = true;
  }
}

void store_burst_cache(QueltCore& core, const ProxyGroupSnapshot& snapshot) {
  // An empty snapshot is not stored, so the next call tries the engine again.
  if (snapshot.groups.empty()) return;
  *lock_recover(core.proxy_groups_burst_cache, "proxy_groups_burst_cache") =
      ProxyGroupsBurstCache{.snapshot = snapshot, .stored_at = core.monotonic_now()};
}

std::expected<ProxyGroupSnapshot, CoreError> list_proxy_groups(QueltCore& core) {
  log::debug(kTarget, "▶ 拉取代理组快照", {method_field()});
  if (auto cached = fresh_burst_cache(core)) {
    log::debug(kTarget, "命中 burst cache,跳过 HTTP+IO", {method_field()});
    return std::move(*cached);
  }
  // Only our engine's groups may replace the cache; without one the cache
  // answers.
  const auto port = our_engine_api_port(core);
  if (!port) return std::unexpected(port.error());
  // A port of 0 skips the request and goes straight to the cache file.
  const auto document = *port != 0 ? fetch_clash_proxies_blocking(
                                         core, *port, core.options().proxy_groups.snapshot_request)
                                   : std::nullopt;
  if (document) {
    ProxyGroupSnapshot snapshot = live_snapshot(core, *document);
    store_burst_cache(core, snapshot);
    return snapshot;
  }
  log::debug(kTarget, "Clash API 不可用，尝试本地缓存", {method_field()});
  // The cached list is also stored in the burst cache, so repeated calls within the window do not
  // read the file again.
  if (auto snapshot = cached_snapshot(core)) {
    store_burst_cache(core, *snapshot);
    return std::move(*snapshot);
  }
  log::info(kTarget, "⚠ 无 live 也无 cache，返回空快照", {method_field()});
  // This empty snapshot is not stored in the burst cache.
  return ProxyGroupSnapshot{};
}

}  // namespace quelt
