#pragma once
// Which proxy groups the rules of a generated configuration can reach, so
// that label and template groups nobody routes to can be removed, and the
// final policy a template group's default choice leads to.
//
// Pure functions; thread-safe.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "rules/policy_rewrite.h"

namespace quelt::rules {

// The policy names that the configuration's "rules" and "sub-rules" lines
// point at (non-text entries and other shapes contribute nothing).
[[nodiscard]] NameSet collect_rule_targets(const json::OrderedValue& config);

// The last comma-separated field of a rule that is not "src" or
// "no-resolve" (any case), trimmed; nothing when that field is empty or
// every field is an option.
[[nodiscard]] std::optional<std::string> rule_target_of(std::string_view rule);

// The targets plus every name reachable from them through the "proxies"
// members of the groups in `proxy_groups` (a later group of a name replaces
// an earlier one). Node names and built-in policies reached are included.
[[nodiscard]] NameSet prune_unreferenced_groups(const json::OrderedValue& proxy_groups,
                                                const NameSet& targets);

// What a template records of one of its groups.
struct TemplateGroupHead {
  std::string type;                  // "type" in ASCII lower case; "select" when absent
  std::optional<std::string> first;  // first "proxies" entry (text, number or bool) as text
  bool operator==(const TemplateGroupHead&) const = default;
};
using TemplateGroupHeads = std::map<std::string, TemplateGroupHead, std::less<>>;

// The head of one proxy-group mapping of a template.
[[nodiscard]] TemplateGroupHead template_group_head(const json::OrderedValue& group);

// The built-in policy ("PASS", "DIRECT", "REJECT", "COMPATIBLE",
// "REJECT-DROP") that a select group's first member leads to, directly or
// through further select groups of the table; "$app_name" (the main group)
// for anything else, and once more than 16 steps were followed.
[[nodiscard]] std::string resolve_group_target(std::string_view name,
                                               const TemplateGroupHeads& heads, unsigned depth = 0);

}  // namespace quelt::rules
