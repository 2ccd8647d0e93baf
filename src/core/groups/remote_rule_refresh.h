#pragma once
// The remote rule refresh: before every engine configuration is generated
// (start and hot reload) it rebuilds the process-wide remote rule snapshot
// that the generator reads, from the operator's rule templates (the
// core's cached_clash_rules, merged into one first entry) and the user's
// remote rule store (one entry each, in stored order). Bodies come from
// the body cache in the data root or are downloaded within the refresh's
// budget; the cache is pruned to the current sources and written back.
//
// Never fails: every problem is logged and the affected source left out.
// Blocking (downloads included); call it from a thread that is not one of
// the core runtime's. Two refreshes of one process never overlap (the
// refresh lock of the core's statics). Takes no engine manager lock, so the
// engine start may call it while holding its own.

#include <string>
#include <string_view>

namespace quelt {

class QueltCore;

void refresh_remote_rules(QueltCore& core);

// The rule-provider name of a rule-set entry: its trimmed name, else the
// URL's last path segment (before any "?" or "#") without ".mrs"; every
// character but ASCII letters, digits, "-" and "_" replaced by "-", "-"
// trimmed at both ends; "remote-ruleset" when nothing is left.
[[nodiscard]] std::string remote_rule_set_name(std::string_view name, std::string_view url);

}  // namespace quelt
