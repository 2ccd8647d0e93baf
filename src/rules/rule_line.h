#pragma once
// Rule lines: the mihomo form "TYPE,VALUE,POLICY[,OPTIONS]" (MATCH and FINAL
// carry the policy second), the one field splitter of the rule-line code, and
// the normalisation that turns the lines of remote rule sources (comments,
// quotes, list dashes, lower-case types, missing policies, bare domains and
// addresses) into lines the engine accepts, or drops them.
//
// "Trim" means Unicode white space at both ends; case folding is ASCII only.
// All functions are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule_action.h"

namespace quelt::rules {

// The fields of a line, split at commas outside parentheses ("(" and ")"
// stay in their field; a stray ")" lets commas split again). Fields are not
// trimmed; the result is never empty ("" gives one empty field, "a," two).
[[nodiscard]] std::vector<std::string> split_rule_line(std::string_view line);
// The fields joined with ",".
[[nodiscard]] std::string join_rule_fields(const std::vector<std::string>& fields);

// The first field trimmed, ASCII upper case.
[[nodiscard]] std::string rule_type_of_field(std::string_view field);
// 1 for MATCH and FINAL (given as rule_type_of_field gives it), else 2.
[[nodiscard]] std::size_t policy_field_index(std::string_view upper_type);

// The policy field of a line, trimmed; nothing when the line has no field at
// the policy position.
[[nodiscard]] std::optional<std::string> rule_line_policy(std::string_view line);

struct NormalizedRuleLine {
  std::string line;
  // The source line named its policy itself (not inserted from the action,
  // not built from a bare domain or address).
  bool explicit_policy = false;

  bool operator==(const NormalizedRuleLine&) const = default;
};

// One line of a remote rule source as a mihomo rule line, or nothing when it
// is dropped (comment, unknown rule type, empty or invalid value). A line
// without a policy gets the action's policy; a bare domain or address
// becomes a DOMAIN, DOMAIN-SUFFIX or IP-CIDR(6) rule; built-in policy names
// are written in upper case; a bare IP-CIDR value gets its host prefix.
[[nodiscard]] std::optional<NormalizedRuleLine> normalize_remote_rule_line(std::string_view text,
                                                                           RuleAction action);

// The DSCP and port value check: "*", or "/"-separated numbers and "a-b"
// ranges (ends unordered), each a decimal u32 (optional "+") <= maximum.
// Empty segments are skipped.
[[nodiscard]] bool valid_number_list(std::string_view value, std::uint32_t maximum);

// The line with a built-in policy name ("DIRECT", "REJECT", "REJECT-DROP",
// "PASS", "COMPATIBLE", any case and blanks around it) in its policy field
// written canonically; any other line unchanged.
[[nodiscard]] std::string canonical_builtin_policy(std::string_view line);

// For an IP-CIDR or IP-CIDR6 rule whose value is a bare IPv4 or IPv6
// address: the value becomes "{address}/32" or "{address}/128" (128 for
// IP-CIDR6, and for an IPv6 address in IP-CIDR). Other fields unchanged.
void complete_ip_cidr_value(std::vector<std::string>& fields);

}  // namespace quelt::rules
