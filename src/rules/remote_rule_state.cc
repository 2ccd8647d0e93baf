/*
 * Keeps the process-wide remote-rule snapshot and breaker state. Writers replace or clear the
 * snapshot under its slot lock. Template groups are selected from a snapshot, first per name, and
 * the breaker records its reason under the disabled-slot lock. The breaker then calls a hook
 * registered once per process, after that lock has been released.
 */
#include "rules/remote_rule_state.h"

#include <atomic>
#include <set>
#include <utility>

#include "foundation/named_lock.h"
#include "foundation/process_slots.h"
#include "platform/log.h"

namespace quelt::rules {
namespace {

constexpr std::string_view kTarget = "proxy_config::remote_rule";

// Set once, never freed: the hook may run from any thread until exit.
std::atomic<const RemoteRuleRejectHook*> g_reject_hook{nullptr};

// Gives "" for a non-object or a group without a text "name", so all such groups share one name
// and only the first is kept.
std::string group_name(const json::OrderedValue& group) {
  if (!group.is_object()) return {};
  const auto it = group.find("name");
  if (it == group.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

void set_remote_rule_snapshot(std::vector<RemoteRuleSnapshotEntry> entries,
                              RemoteRuleMode strategy) {
  auto snapshot = lock_recover(remote_rule_snapshot_slot(), kRemoteRuleSnapshotLockName);
  snapshot->entries = std::move(entries);
  snapshot->strategy = strategy;
  log::info(kTarget, "[RemoteRule] 快照已更新",
            {{"docs", snapshot->entries.size()}, {"strategy", remote_rule_mode_name(strategy)}});
}

void clear_remote_rule_snapshot() {
  auto snapshot = lock_recover(remote_rule_snapshot_slot(), kRemoteRuleSnapshotLockName);
  if (!snapshot->entries.empty()) {
    log::info(kTarget, "[RemoteRule] 快照已清空", {{"prev", snapshot->entries.size()}});
  }
  snapshot->entries.clear();
  snapshot->strategy = RemoteRuleMode::Merge;
}

std::vector<json::OrderedValue> snapshot_template_groups(const RemoteRuleSnapshot& snapshot) {
  std::vector<json::OrderedValue> groups;
  std::set<std::string, std::less<>> names;
  for (const RemoteRuleSnapshotEntry& entry : snapshot.entries) {
    if (!entry.remote_template) continue;
    for (const json::OrderedValue& group : entry.remote_template->groups) {
      // The set insert succeeds only for the first group with a given name, which keeps the first
      // in entry order.
      if (names.insert(group_name(group)).second) groups.push_back(group);
    }
  }
  return groups;
}

std::vector<json::OrderedValue> remote_snapshot_template_groups() {
  // A non-empty disabled reason means the breaker has tripped.
  if (!remote_rule_disabled_reason().empty()) return {};
  return snapshot_template_groups(current_remote_rule_snapshot());
}

void set_remote_rule_reject_hook(RemoteRuleRejectHook hook) {
  // The hook is stored only if none has been stored yet; a losing candidate is deleted, and the
  // stored one is never freed.
  auto* candidate = new RemoteRuleRejectHook(std::move(hook));
  const RemoteRuleRejectHook* expected = nullptr;
  if (!g_reject_hook.compare_exchange_strong(expected, candidate)) delete candidate;
}

void trip_remote_rule_breaker() {
  const std::string reason(kRemoteRuleEngineRejectReason);
  log::error(kTarget, "[RemoteRule] 已熔断：本次不再并入远程规则", {{"reason", reason}});
  *lock_recover(remote_rule_disabled_slot(), kRemoteRuleDisabledLockName) = reason;
  // The hook is skipped when none is registered or when the stored function is empty.
  if (const RemoteRuleRejectHook* hook = g_reject_hook.load(); hook != nullptr && *hook) {
    (*hook)(reason);
  }
}

}  // namespace quelt::rules
