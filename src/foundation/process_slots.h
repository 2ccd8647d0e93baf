#pragma once
// Process-wide slots shared by several subsystems: the engine extra hosts
// (campus-network domains with their candidate addresses and the address the
// probe chose), the remote-rule snapshot with its disabled reason, and the
// published pre-proxy URL.
//
// Each slot comes into being on first use (safe against concurrent first
// use) and lives until the process ends; there is no reset. Readers always
// get copies. Callers elsewhere that take a slot's lock directly use the
// accessor and the lock name given here.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/named_lock.h"
#include "rules/remote_rule_snapshot.h"

namespace quelt {

// domain -> candidate IP address texts: no key is empty or has surrounding
// white space; every list is non-empty, its entries trimmed, non-empty and
// distinct, in first-seen order.
using ExtraHostsMap = std::map<std::string, std::vector<std::string>>;
// domain -> the one candidate chosen for it. Every entry names a domain of
// the extra hosts and one of its candidates.
using ResolvedHostsMap = std::map<std::string, std::string>;

// Both maps sit under one lock, so nobody sees the extra hosts replaced
// without the resolved choices pruned.
struct EngineHosts {
  ExtraHostsMap extra;
  ResolvedHostsMap resolved;
};

inline constexpr std::string_view kExtraHostsLockName = "extra_hosts_handle";
inline constexpr std::string_view kRemoteRuleSnapshotLockName = "remote_rule_snapshot";
inline constexpr std::string_view kRemoteRuleDisabledLockName = "remote_rule_disabled";

// Take with lock_recover(..., kExtraHostsLockName). The campus-network probe
// inserts and removes resolved choices here.
Cell<EngineHosts>& extra_hosts_slot();
// Take with lock_recover(..., kRemoteRuleSnapshotLockName). Starts with no
// entries and the mode Merge; replaced whole by the remote-rule refresh.
Cell<rules::RemoteRuleSnapshot>& remote_rule_snapshot_slot();
// Take with lock_recover(..., kRemoteRuleDisabledLockName). The reason remote
// rules are switched off; empty means enabled.
Cell<std::string>& remote_rule_disabled_slot();
// Take with lock_plain(): read and written without poison logging. The URL
// of the local pre-proxy, or nothing while none is usable.
Cell<std::optional<std::string>>& pre_proxy_url_slot();

// Normalises `input` (trims domains and addresses, drops empty and repeated
// addresses, drops domains left empty or without addresses; when two domains
// trim to the same text one of their lists wins), then, unless the result
// equals the current extra hosts, prunes the resolved choices that no longer
// name a domain and one of its candidates, replaces the extra hosts and logs
// at INFO (target "proxy_config"). Nothing changes and nothing is logged when
// the content is the same (lists that differ only in order are a change).
// True when the extra hosts changed.
bool set_engine_extra_hosts(ExtraHostsMap input);

[[nodiscard]] ExtraHostsMap engine_extra_hosts();
[[nodiscard]] ResolvedHostsMap engine_resolved_hosts();
[[nodiscard]] rules::RemoteRuleSnapshot current_remote_rule_snapshot();
// Empty: remote rules are enabled.
[[nodiscard]] std::string remote_rule_disabled_reason();

// Stores `url` when it differs from the stored value (texts compare byte for
// byte; nothing equals nothing) and then logs at INFO (target
// "proxy_config::pre_proxy") with the field `available`.
void publish_pre_proxy_url(std::optional<std::string> url);

}  // namespace quelt
