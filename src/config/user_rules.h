#pragma once
// Routing rules in their JSON form (sing-box-like rule objects: condition
// lists plus "outbound" and "_label") as mihomo rule lines
// "TYPE,VALUE,POLICY", and the address helpers those lines need.
//
// The action of a remote rule entry (`RuleAction` and its parser) lives in
// rules/rule_action.h.
//
// Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json.h"

namespace quelt::config {

// A label ("_label" of a rule) -> the display name of its label group.
using LabelGroupMap = std::unordered_map<std::string, std::string>;

// Where converted rules send traffic that is neither DIRECT nor REJECT.
// Borrows both members for the duration of the call.
struct UserRuleContext {
  const LabelGroupMap& label_groups;
  // The main policy (a group name), used when the rule's label has no group.
  std::string_view main_target;
};

// Appends the lines of one rule object to `rules`, in this order of
// condition keys: domain_suffix, domain_keyword, ip_cidr, domain, geoip,
// geosite, rule_set, process_name, port, ip_port. The policy is DIRECT for
// the outbound "direct", REJECT for "reject" or "block" (any case), else the
// label's group, else the main target. Values are written as stored except
// ports (trimmed) and ip_port values (as CIDR). Elements of the wrong kind
// are skipped; a non-object rule adds nothing.
void user_rules_to_mihomo(const UserRuleContext& context, std::vector<std::string>& rules,
                          const json::Value& rule);

struct HostPortCidr {
  std::string cidr;        // "{address}/{prefix}"
  std::uint16_t port = 0;  // 1 to 65535
  bool operator==(const HostPortCidr&) const = default;
};

// "host:port" or "[v6host]:port" (blanks around ignored) with a port of 1 to
// 65535 and a host that host_to_cidr accepts; nothing otherwise.
[[nodiscard]] std::optional<HostPortCidr> split_rule_host_port(std::string_view text);

// An address, or "address/prefix" (prefix at most 32 or 128), as a CIDR text
// with the address in its standard form: "10.0.0.1" -> "10.0.0.1/32",
// "::1" -> "::1/128". Host names and anything else give nothing.
[[nodiscard]] std::optional<std::string> host_to_cidr(std::string_view text);

// "IP-CIDR6" when the part before the first '/' is an IPv6 address,
// otherwise "IP-CIDR" (also for texts that are no address at all).
[[nodiscard]] std::string_view cidr_rule_type(std::string_view text);

}  // namespace quelt::config
