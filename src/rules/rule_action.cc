/*
 * Parses a source's action word after trimming white space: the empty text means Proxy, "block" is
 * an alias of Reject, and any other word gives nothing.
 */
#include "rules/rule_action.h"

#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace quelt::rules {

std::optional<RuleAction> parse_rule_action(std::string_view text) {
  const std::string_view word = unicode::trim(text);
  if (word.empty() || ascii::iequals(word, "proxy")) return RuleAction::Proxy;
  if (ascii::iequals(word, "direct")) return RuleAction::Direct;
  if (ascii::iequals(word, "reject") || ascii::iequals(word, "block")) return RuleAction::Reject;
  return std::nullopt;
}

}  // namespace quelt::rules
