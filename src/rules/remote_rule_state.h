#pragma once
// Publication of the remote-rule snapshot, the template proxy groups drawn
// from it, and the remote-rule breaker: once an engine start has failed in a
// way remote rules may have caused, remote rules stay off for the rest of
// the process, and a registered hook passes the reason on so that other
// processes of the client learn it.
//
// The snapshot and the disabled reason live in the process-wide slots of
// foundation/process_slots.h (read them with current_remote_rule_snapshot
// and remote_rule_disabled_reason). All functions are thread-safe; the two
// slot locks are never held together, and the hook runs outside both.
// Logs under the target "proxy_config::remote_rule".

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "rules/remote_rule_snapshot.h"

namespace quelt::rules {

// The one reason the breaker records.
inline constexpr std::string_view kRemoteRuleEngineRejectReason = "ui_rrule_reason_engine_reject";

// Replaces the published snapshot whole and logs its size and strategy.
void set_remote_rule_snapshot(std::vector<RemoteRuleSnapshotEntry> entries,
                              RemoteRuleMode strategy);
// Empties the published snapshot (no entries, Merge); logs the number of
// entries dropped when there were any.
void clear_remote_rule_snapshot();

// The template proxy-group objects of the snapshot's entries, in order; of
// several groups with one name (a group without a text "name" counts as
// named "") only the first. Empty while remote rules are disabled.
[[nodiscard]] std::vector<json::OrderedValue> remote_snapshot_template_groups();
// The same selection over a given snapshot, regardless of the breaker.
[[nodiscard]] std::vector<json::OrderedValue> snapshot_template_groups(
    const RemoteRuleSnapshot& snapshot);

// Called with the reason when the breaker trips (none would mean enabled
// again). Runs on the tripping thread, outside any lock of this module.
using RemoteRuleRejectHook = std::function<void(std::optional<std::string>)>;

// Stores the hook once per process; later registrations are ignored.
void set_remote_rule_reject_hook(RemoteRuleRejectHook hook);

// Switches remote rules off for the rest of the process: logs at ERROR,
// records kRemoteRuleEngineRejectReason as the disabled reason, then calls
// the hook (if any) with it. Every call does all three.
void trip_remote_rule_breaker();

}  // namespace quelt::rules
