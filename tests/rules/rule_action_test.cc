/*
 * Checks that parse_rule_action trims and ignores case, maps the empty text to Proxy and "block"
 * to Reject, and rejects any other word. rule_action_policy gives the upper-case policy name.
 */
#include "rules/rule_action.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quelt::rules {
namespace {

TEST(RuleAction, Parse) {
  struct Row {
    std::string text;
    std::optional<RuleAction> action;
  };
  const Row rows[] = {
      {"", RuleAction::Proxy},        {" Proxy ", RuleAction::Proxy},
      {"DIRECT", RuleAction::Direct}, {" Reject ", RuleAction::Reject},
      {"block", RuleAction::Reject},  {"pass", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_rule_action(row.text), row.action);
  }
  EXPECT_EQ(rule_action_policy(RuleAction::Reject), "REJECT");
}

}  // namespace
}  // namespace quelt::rules
