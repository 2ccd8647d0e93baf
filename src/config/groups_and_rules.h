#pragma once
// The label groups, template groups, GLOBAL and the whole rule list of the
// engine document.
//
// Routing rules come from `user_rules.json` in the data directory (stored
// encrypted or plain) or, when it is missing or unusable, from the
// built-in rules. Every proxied label gets a select group; an operator
// template may set the default policy of such a group and add groups of its
// own. The rule list is: UDP switch, WARP endpoint bypass, direct domains,
// the user part of the rules, IP-echo rules (answering with the proxy's
// address), the built-in part, the rule sets, private addresses, MATCH.
//
// Reads the remote-rule snapshot and breaker through their process-wide
// slots; logs under "proxy_config::mihomo" and "proxy_config::user_rules".

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/generation_state.h"
#include "config/generator_inputs.h"
#include "platform/json.h"
#include "rules/remote_rule_snapshot.h"

namespace quelt::config {

// The rules document: `user_rules.json` under `data_dir` when it exists,
// reads, decrypts and parses; else the built-in rules (with a warning when
// the user's file was unusable).
[[nodiscard]] json::Value load_rules_document(const std::optional<std::string>& data_dir);

// Label group display name -> upper-case policy ("PASS", "DIRECT", "REJECT",
// "COMPATIBLE", "REJECT-DROP") set by operator templates; the first
// template naming a group wins.
[[nodiscard]] std::map<std::string, std::string> label_policy_overrides(
    const rules::RemoteRuleSnapshot& snapshot);

// Appends the label groups, the template groups and GLOBAL to
// `state.groups` and writes the rule list into `state.rules` (with
// `state.rules_at`). `state` already holds proxies, PROXY and the exit
// groups.
void build_groups_and_rules(GenerationState& state, const GenerateOptions& options,
                            const json::Value& rules_document);

// The domains of public what-is-my-IP services, routed to the main target.
[[nodiscard]] std::span<const std::string_view> ip_echo_domains();

}  // namespace quelt::config
