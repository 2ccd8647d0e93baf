#pragma once
// The action of a remote rule source: where its rules send traffic when a
// rule line names no policy of its own.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelt::rules {

enum class RuleAction : std::uint8_t {
  Proxy,   // "PROXY"
  Direct,  // "DIRECT"
  Reject,  // "REJECT"
};

// The policy name put into rule lines that carry none.
constexpr std::string_view rule_action_policy(RuleAction action) {
  switch (action) {
    case RuleAction::Proxy:
      return "PROXY";
    case RuleAction::Direct:
      return "DIRECT";
    case RuleAction::Reject:
      return "REJECT";
  }
  return "PROXY";
}

// Trims white space; the empty text gives Proxy; otherwise, ignoring ASCII
// case, "proxy" gives Proxy, "direct" Direct, "reject" and "block" Reject,
// and anything else nothing.
[[nodiscard]] std::optional<RuleAction> parse_rule_action(std::string_view text);

}  // namespace quelt::rules
