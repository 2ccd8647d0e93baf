/*
 * Replays saved proxy-group choices onto the engine and prunes choices that no longer apply.
 * Replay reads the store once and fetches the proxies document to learn the main group's present
 * name. It then sends one PUT per choice and collects alias moves and removals in ReplayChanges,
 * which write_back applies to a fresh read of the store under its lock. Cleanup compares the store
 * with list_proxy_groups under the same lock and saves only when something was dropped.
 */
#include "core/groups/group_selection_replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine_entries.h"
#include "core/groups/group_control_requests.h"
#include "core/groups/group_selection_store.h"
#include "core/groups/proxy_group_names.h"
#include "core/groups/proxy_group_snapshot.h"
#include "core/quelt_core.h"
#include "foundation/process_slots.h"
#include "platform/log.h"
#include "rules/group_labels.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::proxy_groups";

bool remote_rule_breaker_tripped() { return !remote_rule_disabled_reason().empty(); }

// Only a net_http_status error whose first parameter is "404" counts here. Refused, timed-out or
// other-status requests never remove a choice.
bool is_not_found(const CoreError& error) {
  return error.code == "net_http_status" && !error.params.empty() && error.params[0] == "404";
}

// What one replay changes in the store.
struct ReplayChanges {
  std::vector<std::pair<std::string, std::string>> migrations;  // old group -> main group
  std::vector<std::string> removals;
  bool empty() const { return migrations.empty() && removals.empty(); }
};

// A choice saved under an old name of the main group, sent again under the
// group's present name; true when the engine took it (the move is noted).
bool apply_under_main_name(QueltCore& core, std::uint16_t port, const std::string& group,
                           const std::string& member, const std::optional<std::string>& main,
                           ReplayChanges& changes) {
  // No retry happens when the group is not an alias, when the main group is unknown (the proxies
  // document failed or named none), or when the main group already has this name, since sending
  // the same name again would only repeat the failed request.
  if (!rules::is_main_group_alias(group) || !main || *main == group) return false;
  auto retried = put_group_selection_blocking(core, port, *main, member);
  if (!retried) {
    log::warn(kTarget, fmt::format("[ProxyGroup] replay 主组别名映射也失败 {} → {} (尝试 {}): {}",
                                   group, member, *main, to_string(retried.error())));
    return false;
  }
  changes.migrations.emplace_back(group, *main);
  log::info(kTarget,
            fmt::format("[ProxyGroup] replay 主组别名 {} → {} (实际 {})", group, member, *main));
  return true;
}

// Reloads the store under the group_selections lock instead of reusing the replay's copy, so
// choices saved while the PUTs ran are kept. A migrated choice overwrites any choice already under
// the main name, and one removed in the meantime is not brought back. A failed save only warns.
void write_back(QueltCore& core, const ReplayChanges& changes) {
  const auto held = lock_recover(core.statics().group_selections, kGroupSelectionsLockName);
  GroupSelections selections = load_group_selections(core);
  for (const auto& [old_group, main] : changes.migrations) {
    auto entry = selections.extract(old_group);
    if (!entry.empty()) selections.insert_or_assign(main, std::move(entry.mapped()));
  }
  for (const std::string& group : changes.removals) selections.erase(group);
  if (auto saved = save_group_selections(core, selections); !saved) {
    log::warn(kTarget,
              fmt::format("[ProxyGroup] 持久化迁移结果失败: {}", to_string(saved.error())));
  }
}

// Whether the saved choice stays, judged by the snapshot's groups.
bool keeps(const ProxyGroupSnapshot& snapshot, const std::string& group, const std::string& member,
           bool breaker_tripped) {
  const auto lists = [&](const ProxyGroupUi& g) {
    return std::ranges::find(g.all, member) != g.all.end();
  };
  // An alias choice is kept while its member appears in any group's list. Example: alias → "n1"
  // stays if some group's all contains "n1".
  if (rules::is_main_group_alias(group)) {
    if (std::ranges::any_of(snapshot.groups, lists)) return true;
    log::info(kTarget,
              fmt::format("[ProxyGroup] cleanup 删除 stale 主组别名 {} → {} (节点已不存在)", group,
                          member));
    return false;
  }
  const auto listed = std::ranges::find(snapshot.groups, group, &ProxyGroupUi::name);
  // A listed group keeps the choice only if it lists the member; an unlisted group keeps it only
  // while the breaker is tripped.
  const bool keep = listed != snapshot.groups.end() ? lists(*listed) : breaker_tripped;
  if (!keep) {
    log::info(kTarget, fmt::format("[ProxyGroup] cleanup 删除 stale: {} → {}", group, member));
  }
  return keep;
}

}  // namespace

std::expected<std::uint32_t, CoreError> replay_group_selections(QueltCore& core) {
  const GroupSelections selections = load_group_selections(core);
  if (selections.empty()) return 0;
  const auto judged = our_engine_api_port(core);
  if (!judged) return std::unexpected(judged.error());
  if (*judged == 0) return 0;
  const std::uint16_t port = *judged;

  // The deadline also covers the proxies fetch below. It is checked only before each choice, so a
  // PUT begun just before the deadline can still run past it.
  const auto deadline = core.monotonic_now() + core.options().proxy_groups.replay_budget;
  const auto document =
      fetch_clash_proxies_blocking(core, port, core.options().proxy_groups.replay_proxies_request);
  const std::optional<std::string> main = document ? find_main_group(*document) : std::nullopt;

  std::uint32_t applied = 0;
  bool hit_timeout = false;
  ReplayChanges changes;
  for (const auto& [group, member] : selections) {
    if (core.monotonic_now() >= deadline) {
      hit_timeout = true;
      log::warn(
          kTarget,
          fmt::format("[ProxyGroup] replay 整体超时,剩余条目下次启动再试 (已处理 {})", applied));
      break;
    }
    auto sent = put_group_selection_blocking(core, port, group, member);
    if (sent) {
      ++applied;
      log::info(kTarget, fmt::format("[ProxyGroup] replay {} → {}", group, member));
      continue;
    }
    // After a failed PUT the alias retry comes first. The 404 test below still looks at the
    // original request's error, not the retry's.
    if (apply_under_main_name(core, port, group, member, main, changes)) {
      ++applied;
      continue;
    }
    if (is_not_found(sent.error()) && !remote_rule_breaker_tripped()) {
      changes.removals.push_back(group);
      log::info(kTarget,
                fmt::format("[ProxyGroup] 删除已不存在的 selection {} → {}", group, member));
      continue;
    }
    log::info(kTarget, "[ProxyGroup] replay 跳过 (节点已不在新订阅或 backend 暂挂,下次再试)",
              {{"group", group}, {"proxy", member}, {"err", to_string(sent.error())}});
  }
  if (!changes.empty()) write_back(core, changes);

  const std::size_t total = selections.size();
  const std::size_t missing = changes.removals.size();
  // Choices neither applied nor removed count as stale, floored at 0. Example: 5 saved, 2 applied
  // and 1 removed gives 2 stale.
  const std::size_t stale = total > applied + missing ? total - applied - missing : 0;
  log::info(kTarget, "[ProxyGroup] 代理组 selection replay 完成",
            {{"applied", applied},
             {"skipped_missing", missing},
             {"skipped_stale", stale},
             {"total", total},
             {"hit_timeout", hit_timeout}});
  return applied;
}

std::expected<std::uint32_t, CoreError> cleanup_group_selections(QueltCore& core) {
  auto snapshot = list_proxy_groups(core);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // An empty snapshot gives no group list to compare against, so nothing is dropped and the store
  // is not read.
  if (snapshot->source == ProxyGroupSource::Empty) return 0;

  // The lock covers everything from load through save, so no other read-modify-write of the store
  // can interleave with this one.
  const auto held = lock_recover(core.statics().group_selections, kGroupSelectionsLockName);
  const GroupSelections selections = load_group_selections(core);
  if (selections.empty()) return 0;
  const bool breaker_tripped = remote_rule_breaker_tripped();
  GroupSelections kept;
  for (const auto& [group, member] : selections) {
    if (keeps(*snapshot, group, member, breaker_tripped)) kept.emplace(group, member);
  }
  const auto dropped = static_cast<std::uint32_t>(selections.size() - kept.size());
  if (dropped > 0) {
    if (auto saved = save_group_selections(core, kept); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  return dropped;
}

}  // namespace quelt
