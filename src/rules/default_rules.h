#pragma once
// The built-in default rules: one routing rule document in the sing-box rule
// form ("rules": objects with a "_label", an "outbound" and entry lists such
// as "domain_suffix" and "ip_cidr"), compiled into the program from
// src/rules/data/default_rules.json. The configuration generator derives its
// built-in mihomo rules and its label groups from it.
//
// default_rules() parses the document once, on first use, from any thread;
// the list is read-only afterwards. The other functions are pure.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace quelt::rules {

// The document's JSON text as compiled in.
[[nodiscard]] std::string_view default_rules_document();

// The document's "rules" list, in document order; empty if the document
// does not parse or its "rules" is not a list.
[[nodiscard]] const std::vector<json::Value>& default_rules();

// The rule's "_label" and "outbound" texts; "" for a part that is missing
// or not a text, and for both when the rule is not an object.
[[nodiscard]] std::pair<std::string, std::string> rule_label_and_outbound(const json::Value& rule);

struct RuleSplit {
  // Rules, and remainders of rules, that the built-in rules do not contain.
  std::vector<json::Value> user_part;
  // Copies of rules reduced to the entries their built-in rule also has.
  std::vector<json::Value> builtin_part;
};

// Splits a rule list against the built-in rules. A rule whose label and
// outbound equal a built-in rule's (the first such) has each of its entry
// lists ("domain_suffix", "domain_keyword", "domain", "ip_cidr", "geoip",
// "geosite", "rule_set", "process_name", "port", "ip_port") divided into
// entries the built-in rule has and the others (entries compare as JSON
// values of the same kind: the text "443" never equals the number 443); the
// rule goes to either part that received an entry. Other rules go to
// user_part unchanged. Both parts keep input order.
[[nodiscard]] RuleSplit split_rules_against_defaults(const std::vector<json::Value>& rules);

// The labels of proxied rules of a document (an "outbound" of "proxy" in
// any ASCII case, or none), without empty labels and labels of kind
// Ungrouped, unique, in ascending byte order. One label group is built for
// each.
[[nodiscard]] std::vector<std::string> proxied_default_labels(const json::Value& document);

// True when the line's type (text before the first comma, trimmed, ASCII
// case ignored) is "IP-ASN" or "SRC-IP-ASN": such rules need the ASN
// database.
[[nodiscard]] bool is_asn_rule_line(std::string_view line);

}  // namespace quelt::rules
