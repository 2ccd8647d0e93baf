#pragma once
// Remote rule documents: the text of one remote rule source (a complete
// engine configuration in YAML or JSON, a rule-provider file with a
// "payload" list, or a plain list with one rule per line) classified by
// engine and shape, its rule lines normalised, and reduced to the sections
// the merge into the mihomo configuration uses.
//
// Pure functions; thread-safe. No input is an error: a text that yields
// nothing usable becomes the empty document.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "rules/rule_action.h"

namespace quelt::rules {

enum class RuleDocEngine : std::uint8_t {
  Clash,     // a configuration document for mihomo
  Singbox,   // a configuration document for sing-box
  Agnostic,  // a list or payload document, usable by any engine
  Unknown,   // the empty document
};

enum class RuleDocFormat : std::uint8_t {
  Config,   // a configuration document
  Payload,  // a rule-provider payload
  List,     // a plain list of lines
  None,     // the empty document
};

// "clash", "singbox", "agnostic", "unknown".
[[nodiscard]] std::string_view rule_doc_engine_name(RuleDocEngine engine);
// "config", "payload", "list", "none".
[[nodiscard]] std::string_view rule_doc_format_name(RuleDocFormat format);

struct RemoteRuleDoc {
  // Normalised rule lines of a list or payload document, in source order.
  std::vector<std::string> lines;
  // Configuration document: its text top-level keys in document order,
  // before the reduction.
  std::vector<std::string> top_keys;
  // Configuration document: the source reduced to the merged sections
  // (clash: "rules" and "sub-rules"; sing-box: "route" with its "rules" and
  // "rule_set"). List or payload document: {}. Empty document: null.
  json::OrderedValue document;
  // Clash: normalised rules kept in "rules"; sing-box: entries of
  // route.rules; list or payload: lines kept.
  std::uint32_t rules_in_doc = 0;
  // Some kept rule line named its own policy (sing-box: route.rules is not
  // empty).
  bool has_explicit_policy = false;
  // Some kept rule is an IP-ASN or SRC-IP-ASN rule.
  bool uses_asn = false;
  RuleDocEngine engine = RuleDocEngine::Unknown;
  RuleDocFormat format = RuleDocFormat::None;
};

// Classifies and reduces one source text; rule lines without a policy get
// the action's. Bytes that are not UTF-8 are read as U+FFFD.
[[nodiscard]] RemoteRuleDoc parse_remote_rule_doc(std::string_view text, RuleAction action);

// A list or payload document of the lines that normalise (the empty
// document when none does).
[[nodiscard]] RemoteRuleDoc rule_lines_to_doc(const std::vector<std::string>& lines,
                                              RuleAction action, RuleDocFormat format);

// True only for a text whose rule type (before the first comma, trimmed,
// ASCII case ignored) is "MATCH" or "FINAL".
[[nodiscard]] bool is_match_rule_value(const json::OrderedValue& value);
[[nodiscard]] bool is_match_rule_value(const json::Value& value);

}  // namespace quelt::rules
