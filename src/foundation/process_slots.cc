/*
 * Holds four process-wide slots and the functions that read and replace them. Each accessor
 * returns its own lazily created Cell that is never freed. Readers copy the value out under the
 * slot's named lock. set_engine_extra_hosts normalises its input before locking, then compares,
 * prunes and replaces under one lock.
 */
#include "foundation/process_slots.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

// Each type T gets one slot, and the function-local static makes concurrent first calls create it
// once.
template <class T>
Cell<T>& make_slot() {
  // Never destroyed: other threads may still use a slot while static
  // destructors run at exit.
  static Cell<T>* const slot = new Cell<T>();
  return *slot;
}

ExtraHostsMap normalize_extra_hosts(ExtraHostsMap input) {
  ExtraHostsMap normalized;
  for (auto& [domain, addresses] : input) {
    std::vector<std::string> kept;
    for (const std::string& address : addresses) {
      const std::string_view trimmed = unicode::trim(address);
      if (trimmed.empty() || std::find(kept.begin(), kept.end(), trimmed) != kept.end()) continue;
      kept.emplace_back(trimmed);
    }
    const std::string_view key = unicode::trim(domain);
    if (key.empty() || kept.empty()) continue;
    // The map iterates by untrimmed key, so of two domains that trim alike, the one that sorts
    // last wins.
    normalized.insert_or_assign(std::string(key), std::move(kept));
  }
  return normalized;
}

}  // namespace

Cell<EngineHosts>& extra_hosts_slot() { return make_slot<EngineHosts>(); }

Cell<rules::RemoteRuleSnapshot>& remote_rule_snapshot_slot() {
  return make_slot<rules::RemoteRuleSnapshot>();
}

Cell<std::string>& remote_rule_disabled_slot() { return make_slot<std::string>(); }

Cell<std::optional<std::string>>& pre_proxy_url_slot() {
  return make_slot<std::optional<std::string>>();
}

bool set_engine_extra_hosts(ExtraHostsMap input) {
  ExtraHostsMap next = normalize_extra_hosts(std::move(input));

  auto hosts = lock_recover(extra_hosts_slot(), kExtraHostsLockName);
  // Vector equality also compares order.
  if (hosts->extra == next) return false;

  std::erase_if(hosts->resolved, [&next](const auto& choice) {
    const auto it = next.find(choice.first);
    return it == next.end() ||
           std::find(it->second.begin(), it->second.end(), choice.second) == it->second.end();
  });
  const std::size_t previous = hosts->extra.size();
  hosts->extra = std::move(next);
  log::info("proxy_config",
            fmt::format("[proxy-config] set_engine_extra_hosts 替换 host 映射 prev={} new={} "
                        "kept_resolved={}",
                        previous, hosts->extra.size(), hosts->resolved.size()));
  return true;
}

ExtraHostsMap engine_extra_hosts() {
  return lock_recover(extra_hosts_slot(), kExtraHostsLockName)->extra;
}

ResolvedHostsMap engine_resolved_hosts() {
  return lock_recover(extra_hosts_slot(), kExtraHostsLockName)->resolved;
}

rules::RemoteRuleSnapshot current_remote_rule_snapshot() {
  return *lock_recover(remote_rule_snapshot_slot(), kRemoteRuleSnapshotLockName);
}

std::string remote_rule_disabled_reason() {
  return *lock_recover(remote_rule_disabled_slot(), kRemoteRuleDisabledLockName);
}

void publish_pre_proxy_url(std::optional<std::string> url) {
  auto stored = pre_proxy_url_slot().lock_plain();
  // Republishing the same value neither stores nor logs.
  if (*stored == url) return;
  log::info("proxy_config::pre_proxy", "[PreProxy] 可用地址已发布",
            {{"available", url.has_value()}});
  *stored = std::move(url);
}

}  // namespace quelt
