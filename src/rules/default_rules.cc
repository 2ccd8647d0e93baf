/*
 * Holds the built-in rules, parsed once from the bundled document, and compares user rules against
 * them. A user rule is matched to a built-in by its (_label, outbound) pair. The entry arrays of a
 * matched rule are then split entry by entry into what the built-in already has and what the user
 * added, with same_json deciding equality. Also lists the labels of proxied rules and recognizes
 * ASN rule lines.
 */
#include "rules/default_rules.h"

#include <algorithm>
#include <array>
#include <set>

#include "platform/ascii_text.h"
#include "platform/unicode.h"
#include "rules/group_labels.h"

namespace quelt::rules {
namespace {

// The order in which entry lists are split.
constexpr std::array<std::string_view, 10> kEntryKeys = {
    "domain_suffix", "domain_keyword", "domain",       "ip_cidr", "geoip",
    "geosite",       "rule_set",       "process_name", "port",    "ip_port",
};

// Missing or non-string members read as an empty string, so an absent label and an empty one look
// alike.
std::string text_member(const json::Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// JSON equality where an integer never equals a float, as in the rules
// files' own reader: numbers of different kinds are different entries.
bool same_json(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) {
    // So 1 and 1.0 are different entries, while 5 stored as signed and 5 stored as unsigned are
    // equal.
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (!a.is_number_unsigned() && !b.is_number_unsigned()) {
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    const json::Value& unsigned_one = a.is_number_unsigned() ? a : b;
    const json::Value& signed_one = a.is_number_unsigned() ? b : a;
    const std::int64_t s = signed_one.get<std::int64_t>();
    // A negative signed value never equals an unsigned one; the sign check keeps the cast from
    // wrapping.
    return s >= 0 && static_cast<std::uint64_t>(s) == unsigned_one.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Equal sizes plus every key of a found in b with an equal value means both objects have the
    // same keys.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

const json::Value* first_builtin_with(const std::pair<std::string, std::string>& label_outbound) {
  for (const json::Value& builtin : default_rules()) {
    // The first built-in in document order wins; a rule lacking both members matches a built-in
    // whose pair also reads as two empty strings.
    if (rule_label_and_outbound(builtin) == label_outbound) return &builtin;
  }
  return nullptr;
}

}  // namespace

const std::vector<json::Value>& default_rules() {
  static const std::vector<json::Value> rules = [] {
    std::vector<json::Value> list;
    const auto document = json::parse(default_rules_document());
    // If the document fails to parse or lacks a rules array, there are no built-ins, and every
    // rule is kept whole on the user side.
    if (!document || !document->is_object()) return list;
    const auto it = document->find("rules");
    if (it == document->end() || !it->is_array()) return list;
    list.assign(it->begin(), it->end());
    return list;
  }();
  return rules;
}

std::pair<std::string, std::string> rule_label_and_outbound(const json::Value& rule) {
  if (!rule.is_object()) return {};
  return {text_member(rule, "_label"), text_member(rule, "outbound")};
}

RuleSplit split_rules_against_defaults(const std::vector<json::Value>& rules) {
  RuleSplit split;
  for (const json::Value& rule : rules) {
    const json::Value* builtin = first_builtin_with(rule_label_and_outbound(rule));
    // A non-object rule reads as two empty strings and is kept whole on the user side even when a
    // built-in shares that pair.
    if (builtin == nullptr || !rule.is_object()) {
      split.user_part.push_back(rule);
      continue;
    }
    // Both copies keep every other member; only the entry arrays are replaced by their filtered
    // lists.
    json::Value extra = rule;
    json::Value contained = rule;
    bool any_extra = false;
    bool any_contained = false;
    for (std::string_view key : kEntryKeys) {
      const auto entries = rule.find(key);
      if (entries == rule.end() || !entries->is_array()) continue;
      static const json::Value kNoEntries = json::Value::array();
      const auto known_it = builtin->find(key);
      // A key the built-in lacks is compared against an empty array, so all its entries count as
      // extra.
      const json::Value& known =
          known_it != builtin->end() && known_it->is_array() ? *known_it : kNoEntries;
      json::Value extra_list = json::Value::array();
      json::Value contained_list = json::Value::array();
      for (const json::Value& entry : *entries) {
        const bool is_known = std::any_of(
            known.begin(), known.end(), [&](const json::Value& k) { return same_json(entry, k); });
        (is_known ? contained_list : extra_list).push_back(entry);
      }
      any_extra = any_extra || !extra_list.empty();
      any_contained = any_contained || !contained_list.empty();
      extra[std::string(key)] = std::move(extra_list);
      contained[std::string(key)] = std::move(contained_list);
    }
    // For domain_suffix ["a.com","b.org"] against a built-in holding "a.com", the user part gets
    // ["b.org"] and the built-in part gets ["a.com"]. A matched rule with no non-empty entry array
    // lands in neither part.
    if (any_extra) split.user_part.push_back(std::move(extra));
    if (any_contained) split.builtin_part.push_back(std::move(contained));
  }
  return split;
}

std::vector<std::string> proxied_default_labels(const json::Value& document) {
  if (!document.is_object()) return {};
  const auto rules = document.find("rules");
  if (rules == document.end() || !rules->is_array()) return {};
  std::set<std::string> labels;
  for (const json::Value& rule : *rules) {
    if (!rule.is_object()) continue;
    const std::string label = text_member(rule, "_label");
    if (label.empty()) continue;
    const auto outbound_it = rule.find("outbound");
    // A missing or non-string outbound counts as proxied, as does "proxy" in any letter case.
    const bool proxied = outbound_it == rule.end() || !outbound_it->is_string() ||
                         ascii::iequals(outbound_it->get_ref<const std::string&>(), "proxy");
    if (!proxied) continue;
    const std::optional<GroupLabel> row = lookup_group_label(label);
    // Labels absent from the table are kept; only known Ungrouped ones are dropped, and the set
    // returns them sorted without duplicates.
    if (row && row->kind == LabelKind::Ungrouped) continue;
    labels.insert(label);
  }
  return {labels.begin(), labels.end()};
}

bool is_asn_rule_line(std::string_view line) {
  // The type is the trimmed text before the first comma, or the whole line when there is none;
  // "ip-asn,100" matches.
  const std::string_view type = unicode::trim(line.substr(0, line.find(',')));
  return ascii::iequals(type, "IP-ASN") || ascii::iequals(type, "SRC-IP-ASN");
}

}  // namespace quelt::rules
