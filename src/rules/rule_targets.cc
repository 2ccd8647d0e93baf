/*
 * Finds the policy names a configuration's rules point at, widens that set through proxy-group
 * membership, and follows a template's select groups to the built-in policy their first member
 * leads to. collect_rule_targets passes each rule text to rule_target_of, and its set is the seed
 * that prune_unreferenced_groups expands over the groups' "proxies" lists. template_group_head
 * reduces one group mapping to its type and first member, and resolve_group_target walks a table
 * of these heads.
 */
#include "rules/rule_targets.h"

#include <array>
#include <unordered_map>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/json.h"
#include "platform/unicode.h"
#include "rules/group_labels.h"

namespace quelt::rules {
namespace {

constexpr std::string_view kAppName = "$app_name";
constexpr unsigned kMaxDepth = 16;
// resolve_group_target returns these spellings for any case-insensitive match.
constexpr std::array<std::string_view, 5> kBuiltinPolicies = {"PASS", "DIRECT", "REJECT",
                                                              "COMPATIBLE", "REJECT-DROP"};

void add_targets_of(const json::OrderedValue& list, NameSet& targets) {
  for (const json::OrderedValue& entry : list) {
    // Non-text entries are skipped, and a target named by several rules is stored once.
    if (!entry.is_string()) continue;
    if (std::optional<std::string> target = rule_target_of(entry.get_ref<const std::string&>())) {
      targets.insert(std::move(*target));
    }
  }
}

}  // namespace

std::optional<std::string> rule_target_of(std::string_view rule) {
  // Walk the fields from the last: options such as "no-resolve" follow the
  // policy, and a logical rule's policy is last whatever its sub-rules hold.
  std::size_t end = rule.size();
  while (true) {
    const std::size_t comma = end == 0 ? std::string_view::npos : rule.rfind(',', end - 1);
    const std::size_t start = comma == std::string_view::npos ? 0 : comma + 1;
    const std::string_view field = unicode::trim(rule.substr(start, end - start));
    if (!ascii::iequals(field, "src") && !ascii::iequals(field, "no-resolve")) {
      if (field.empty()) return std::nullopt;
      return std::string(field);
    }
    // This is reached only when even the first field is an option.
    if (comma == std::string_view::npos) return std::nullopt;
    end = comma;
  }
}

NameSet collect_rule_targets(const json::OrderedValue& config) {
  NameSet targets;
  if (!config.is_object()) return targets;
  if (const auto rules = config.find("rules"); rules != config.end() && rules->is_array()) {
    add_targets_of(*rules, targets);
  }
  if (const auto sub_rules = config.find("sub-rules");
      sub_rules != config.end() && sub_rules->is_object()) {
    // Only the values of the sub-rules mapping are read; its keys do not become targets.
    for (const json::OrderedValue& set : *sub_rules) {
      if (set.is_array()) add_targets_of(set, targets);
    }
  }
  return targets;
}

NameSet prune_unreferenced_groups(const json::OrderedValue& proxy_groups, const NameSet& targets) {
  std::unordered_map<std::string, std::vector<std::string>> members_of;
  if (proxy_groups.is_array()) {
    for (const json::OrderedValue& group : proxy_groups) {
      std::string name;
      std::vector<std::string> members;
      // A group that is not an object, or lacks a text name, is stored under the empty name, so
      // such entries replace one another.
      if (group.is_object()) {
        if (const auto it = group.find("name"); it != group.end() && it->is_string()) {
          name = it->get<std::string>();
        }
        if (const auto it = group.find("proxies"); it != group.end() && it->is_array()) {
          for (const json::OrderedValue& member : *it) {
            if (member.is_string()) members.push_back(member.get<std::string>());
          }
        }
      }
      // A later group with the same name replaces the earlier group's member list.
      members_of.insert_or_assign(std::move(name), std::move(members));
    }
  }

  NameSet kept = targets;
  // This is a worklist walk in which each name is pushed only when it is first added to kept, so
  // cycles between groups still end. Names without a group, such as nodes or built-ins, are kept
  // but not expanded.
  std::vector<std::string> pending(targets.begin(), targets.end());
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    const auto it = members_of.find(name);
    if (it == members_of.end()) continue;
    for (const std::string& member : it->second) {
      if (kept.insert(member).second) pending.push_back(member);
    }
  }
  return kept;
}

TemplateGroupHead template_group_head(const json::OrderedValue& group) {
  // These defaults stand for input that is not an object or that has no text type.
  TemplateGroupHead head{.type = "select", .first = std::nullopt};
  if (!group.is_object()) return head;
  if (const auto type = group.find("type"); type != group.end() && type->is_string()) {
    head.type = ascii::lower(type->get_ref<const std::string&>());
  }
  if (const auto proxies = group.find("proxies");
      proxies != group.end() && proxies->is_array() && !proxies->empty()) {
    const json::OrderedValue& first = proxies->front();
    if (first.is_string()) {
      head.first = first.get<std::string>();
    } else if (first.is_number() || first.is_boolean()) {
      // A number or bool member becomes its JSON text, so 1 gives "1" and true gives "true".
      head.first = json::dump(first);
    }
  }
  return head;
}

std::string resolve_group_target(std::string_view name, const TemplateGroupHeads& heads,
                                 unsigned depth) {
  // The depth guard ends cycles such as a to b to a: after 17 calls the main group placeholder is
  // returned.
  if (depth > kMaxDepth) return std::string(kAppName);
  const auto entry = heads.find(name);
  if (entry == heads.end()) return std::string(kAppName);
  const TemplateGroupHead& head = entry->second;
  // A group that is not select, or that has no first member, leads to the main group.
  if (head.type != "select" || !head.first) return std::string(kAppName);
  const std::string_view first = unicode::trim(*head.first);
  for (std::string_view builtin : kBuiltinPolicies) {
    if (ascii::iequals(first, builtin)) return std::string(builtin);
  }
  if (first == kAppName || is_main_group_alias(first)) return std::string(kAppName);
  // A first member that names another group in the table is followed one level deeper; any other
  // name leads to the main group.
  if (heads.contains(first)) return resolve_group_target(first, heads, depth + 1);
  return std::string(kAppName);
}

}  // namespace quelt::rules
