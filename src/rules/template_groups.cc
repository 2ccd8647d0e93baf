/*
 * Turns a template's proxy-group definitions into engine group mappings and records each
 * definition or group it refuses, with a reason. instantiate_template_groups builds one
 * Instantiation, and its run fixes the order of steps. Legacy aliases are computed and each
 * definition is screened against names in use. The survivors' members are then resolved, and
 * members and groups that lead nowhere are filtered. Member cycles are broken and the filter runs
 * again for groups emptied by that, and under an exit chain select groups starting with a node get
 * the main group first. The seen, bypassed and live name sets are shared between these steps, so
 * an instance serves one run only.
 */
#include "rules/template_groups.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/ascii_text.h"
#include "platform/log.h"
#include "platform/regex.h"
#include "platform/unicode.h"
#include "rules/group_labels.h"
#include "rules/policy_rewrite.h"

namespace quelt::rules {
namespace {

constexpr std::string_view kTarget = "proxy_config::template_groups";
constexpr std::string_view kAppName = "$app_name";

// Keys copied as they are from a definition into its output mapping when present.
constexpr std::array<std::string_view, 11> kPassThroughKeys = {
    "url",      "interval",        "tolerance",        "lazy",
    "strategy", "expected-status", "max-failed-times", "hidden",
    "icon",     "disable-udp",     "timeout",
};

// Names of the engine and of the generator's own groups, compared without
// ASCII case.
constexpr std::array<std::string_view, 13> kReservedNames = {
    "PASS",
    "PROXY",
    "GLOBAL",
    "DIRECT",
    "REJECT",
    "PASS-RULE",
    "PROXY-UDP",
    "COMPATIBLE",
    "REJECT-DROP",
    "CUSTOM-EXIT",
    "PreProxy-Auto",
    "CUSTOM-EXIT-NODE",
    "CUSTOM-EXIT-NODE-2",
};

constexpr std::array<std::string_view, 5> kBuiltinPolicies = {"PASS", "DIRECT", "REJECT",
                                                              "COMPATIBLE", "REJECT-DROP"};

// A screened definition waiting for member resolution. Its pointer refers into the templates span,
// which must outlive run.
struct Candidate {
  std::string name;
  const json::OrderedValue* definition;  // borrowed from the template list
  std::string_view type;
};

// The output form of a candidate, with resolved members, the canonical type and the pass-through
// keys.
struct Group {
  std::string name;
  std::vector<std::string> proxies;
  std::string_view type;
  std::vector<std::pair<std::string, json::OrderedValue>> extra;
};

// Returns the array's own spelling, so callers get the canonical form of a case-insensitive match.
template <std::size_t N>
std::optional<std::string_view> ascii_match(const std::array<std::string_view, N>& names,
                                            std::string_view word) {
  for (std::string_view name : names) {
    if (ascii::iequals(name, word)) return name;
  }
  return std::nullopt;
}

// An empty result, for a non-object or a missing or non-text name, makes screen reject the
// definition as EmptyName.
std::string definition_name(const json::OrderedValue& definition) {
  if (!definition.is_object()) return {};
  const auto it = definition.find("name");
  if (it == definition.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The canonical type, or nothing for a type text this engine has no group for.
std::optional<std::string_view> canonical_type(const json::OrderedValue& definition) {
  const auto it = definition.find("type");
  // A missing or non-text type means select.
  if (it == definition.end() || !it->is_string()) return "select";
  const std::string type = ascii::lower(unicode::trim(it->get_ref<const std::string&>()));
  // The text is trimmed and lower-cased first, so " URLTest" becomes "urltest" and maps to
  // "url-test".
  if (type == "select" || type == "selector") return "select";
  if (type == "urltest" || type == "url-test") return "url-test";
  if (type == "fallback") return "fallback";
  if (type == "load-balance") return "load-balance";
  return std::nullopt;
}

class Instantiation {
 public:
  // node_order_ only borrows node_names, so the caller's names must outlive the instance. The main
  // group name is copied.
  Instantiation(std::span<const std::string> node_names, std::string_view main_group,
                std::span<const std::string> taken_names, ExitChain exit_chain)
      : node_order_(node_names),
        nodes_(node_names.begin(), node_names.end()),
        taken_(taken_names.begin(), taken_names.end()),
        main_group_(main_group),
        exit_chain_(exit_chain == ExitChain::InForce) {}

  TemplateGroupsResult run(std::span<const json::OrderedValue> templates) {
    // The aliases must exist before screening, because screen rejects those names and
    // resolve_member maps members to them.
    build_legacy_aliases(templates);
    for (const json::OrderedValue& definition : templates) screen(definition);
    // Members are resolved once every definition is screened: a member may
    // name a definition that comes later and was bypassed.
    for (Candidate& candidate : candidates_) {
      groups_.push_back(Group{.name = std::move(candidate.name),
                              .proxies = members_of(*candidate.definition),
                              .type = candidate.type,
                              .extra = pass_through(*candidate.definition)});
    }
    // Every built group starts out live, and the filter passes remove the ones left empty.
    for (const Group& group : groups_) live_.insert(group.name);
    filter_members();
    break_cycles();
    filter_members();
    // The main group is moved first only under an exit chain and when there is at least one node.
    if (exit_chain_ && !node_order_.empty()) put_main_first();
    return TemplateGroupsResult{.groups = output(), .rejected = std::move(rejected_)};
  }

 private:
  // Template group names that are legacy names of a label group present in
  // this configuration, mapped to that label group's name.
  void build_legacy_aliases(std::span<const json::OrderedValue> templates) {
    std::vector<std::string> label_groups;
    for (const GroupLabel& row : group_label_table()) {
      label_groups.push_back(label_group_name(row.label));
    }
    for (const json::OrderedValue& definition : templates) {
      std::string name = definition_name(definition);
      // Names already used by nodes or existing groups never become aliases; screen rejects them
      // for their own reasons.
      if (nodes_.contains(name) || taken_.contains(name)) continue;
      std::optional<std::string> answer = map_legacy_group_name(name);
      if (!answer) continue;
      const bool is_label_group =
          std::find(label_groups.begin(), label_groups.end(), *answer) != label_groups.end();
      // The template name is treated as an alias only when the label group it maps to already
      // exists among the taken names.
      if (is_label_group && taken_.contains(*answer)) {
        legacy_aliases_.insert_or_assign(std::move(name), std::move(*answer));
      }
    }
  }

  void reject(std::string name, TemplateRejectReason reason) {
    rejected_.push_back(TemplateRejection{.name = std::move(name), .reason = reason});
  }

  void screen(const json::OrderedValue& definition) {
    std::string name = definition_name(definition);
    // The order of these checks decides the recorded reason. A name that is both reserved and a
    // node name is recorded as ReservedName.
    if (unicode::trim(name).empty())
      return reject(std::move(name), TemplateRejectReason::EmptyName);
    if (name == kAppName) return reject(std::move(name), TemplateRejectReason::MainPlaceholder);
    if (ascii_match(kReservedNames, name)) {
      return reject(std::move(name), TemplateRejectReason::ReservedName);
    }
    if (is_main_group_alias(name)) return reject(std::move(name), TemplateRejectReason::MainAlias);
    if (nodes_.contains(name)) return reject(std::move(name), TemplateRejectReason::NodeNameClash);
    if (taken_.contains(name)) return reject(std::move(name), TemplateRejectReason::ExistingGroup);
    if (legacy_aliases_.contains(name)) {
      return reject(std::move(name), TemplateRejectReason::LegacyLabelAlias);
    }
    // The first accepted definition of a name wins, and each later one is recorded as
    // DuplicateName.
    if (seen_.contains(name)) return reject(std::move(name), TemplateRejectReason::DuplicateName);
    const std::optional<std::string_view> type = canonical_type(definition);
    // Not remembered as seen: a later definition of the name gets its turn.
    if (!type) return reject(std::move(name), TemplateRejectReason::UnsupportedType);
    // The name is marked seen before the exit-chain check, so duplicates of a bypassed name are
    // rejected as DuplicateName.
    seen_.insert(name);
    // Under an exit chain only select groups are kept. Bypassed names are remembered so that
    // members naming them resolve to the main group.
    if (exit_chain_ && *type != "select") {
      bypassed_.insert(name);
      return reject(std::move(name), TemplateRejectReason::ExitBypass);
    }
    candidates_.push_back(
        Candidate{.name = std::move(name), .definition = &definition, .type = *type});
  }

  std::vector<std::string> members_of(const json::OrderedValue& definition) const {
    std::vector<std::string> members;
    bool has_pattern = false;
    const auto proxies = definition.find("proxies");
    if (proxies != definition.end() && proxies->is_array()) {
      for (const json::OrderedValue& entry : *proxies) {
        if (!entry.is_string()) continue;
        const std::string& member = entry.get_ref<const std::string&>();
        // A pattern needs at least one character between its slashes, so "//" is taken as a plain
        // name.
        if (member.size() >= 3 && member.front() == '/' && member.back() == '/') {
          has_pattern = true;
          add_pattern_matches(member, members);
        } else {
          members.push_back(resolve_member(member));
        }
      }
    }
    // Without any pattern entry every node is appended after the named members; with one, only
    // matching nodes join. Duplicates are then removed, keeping the first occurrence, so [A, B, A]
    // becomes [A, B].
    if (!has_pattern) members.insert(members.end(), node_order_.begin(), node_order_.end());
    std::unordered_set<std::string> present;
    std::erase_if(members, [&present](const std::string& m) { return !present.insert(m).second; });
    return members;
  }

  void add_pattern_matches(const std::string& member, std::vector<std::string>& members) const {
    const std::string_view pattern = std::string_view(member).substr(1, member.size() - 2);
    auto regex = regex::Regex::compile(pattern, {.letter_case = regex::Case::Insensitive});
    // An invalid pattern adds nothing but still counts as a pattern for members_of, so nodes are
    // not appended in bulk.
    if (!regex) {
      log::warn(kTarget, "[TemplateGroups] 模板组正则非法，按不匹配处理",
                {{"pattern", member}, {"error", regex.error().reason}});
      return;
    }
    for (const std::string& node : node_order_) {
      // partial_match accepts a match anywhere in the node name.
      if (regex->partial_match(node)) members.push_back(node);
    }
  }

  // The checks run in this order, so a member spelled like a built-in in any case becomes the
  // built-in even when a node has that name. An unresolved name is returned as it stands, and
  // filter_members later decides whether it leads anywhere.
  std::string resolve_member(const std::string& member) const {
    if (member == kAppName) return main_group_;
    if (const auto builtin = ascii_match(kBuiltinPolicies, member)) return std::string(*builtin);
    if (nodes_.contains(member)) return member;
    if (is_main_group_alias(member)) return main_group_;
    if (const auto alias = legacy_aliases_.find(member); alias != legacy_aliases_.end()) {
      return alias->second;
    }
    if (bypassed_.contains(member)) return main_group_;
    return member;
  }

  static std::vector<std::pair<std::string, json::OrderedValue>> pass_through(
      const json::OrderedValue& definition) {
    std::vector<std::pair<std::string, json::OrderedValue>> extra;
    for (std::string_view key : kPassThroughKeys) {
      if (const auto it = definition.find(key); it != definition.end()) {
        extra.emplace_back(std::string(key), *it);
      }
    }
    return extra;
  }

  bool is_known_member(const std::string& member) const {
    // Built-ins are compared by exact spelling here, which works because resolve_member has
    // already canonicalised them.
    if (nodes_.contains(member) || taken_.contains(member) || member == main_group_) return true;
    return std::find(kBuiltinPolicies.begin(), kBuiltinPolicies.end(), member) !=
           kBuiltinPolicies.end();
  }

  // Drops members that lead nowhere and groups left empty, until a pass
  // removes no group.
  void filter_members() {
    // Passes repeat because removing a group can empty groups that name it. If A's only member is
    // B and B's only member is unknown, the first pass keeps A and empties B, and the second pass
    // empties A.
    bool removed_group = true;
    while (removed_group) {
      removed_group = false;
      for (Group& group : groups_) {
        if (!live_.contains(group.name)) continue;
        std::erase_if(group.proxies, [this](const std::string& member) {
          return !is_known_member(member) && !live_.contains(member);
        });
        if (group.proxies.empty()) {
          live_.erase(group.name);
          reject(group.name, TemplateRejectReason::EmptyAfterFilter);
          removed_group = true;
        }
      }
    }
  }

  // A depth-first search over live groups; each back edge found (a member
  // naming a group still in progress, the group itself included) is
  // removed. Iterative so that a long chain of groups cannot exhaust the
  // stack.
  void break_cycles() {
    // Only live groups get a position, so members naming removed groups, nodes or built-ins are
    // leaves of the search.
    std::unordered_map<std::string_view, std::size_t> position;
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      if (live_.contains(groups_[i].name)) position.emplace(groups_[i].name, i);
    }
    enum class Mark { Unvisited, InProgress, Finished };
    std::vector<Mark> marks(groups_.size(), Mark::Unvisited);
    std::vector<std::pair<std::size_t, std::string>> back_edges;
    std::vector<std::pair<std::size_t, std::size_t>> stack;  // group, next member
    for (std::size_t root = 0; root < groups_.size(); ++root) {
      if (marks[root] != Mark::Unvisited || !live_.contains(groups_[root].name)) continue;
      marks[root] = Mark::InProgress;
      stack.emplace_back(root, 0);
      while (!stack.empty()) {
        const std::size_t group = stack.back().first;
        const std::size_t next = stack.back().second;
        // A frame whose members are all visited is finished and popped.
        if (next >= groups_[group].proxies.size()) {
          marks[group] = Mark::Finished;
          stack.pop_back();
          continue;
        }
        // The frame advances before descending, so it resumes at its next member when the child
        // finishes.
        ++stack.back().second;
        const std::string& member = groups_[group].proxies[next];
        const auto target = position.find(member);
        if (target == position.end()) continue;
        if (marks[target->second] == Mark::Unvisited) {
          marks[target->second] = Mark::InProgress;
          stack.emplace_back(target->second, 0);
        } else if (marks[target->second] == Mark::InProgress) {
          // A member naming an in-progress group closes a cycle. For A [B] and B [A], the search
          // from A reaches B, finds A in progress, and B loses A.
          back_edges.emplace_back(group, member);
        }
      }
    }
    // Removal waits until the search is over, so the member indexes held in the frames stay valid.
    for (const auto& [group, member] : back_edges) {
      log::warn(kTarget, "[TemplateGroups] 模板策略组互相引用成环，已去掉该成员",
                {{"group", groups_[group].name}, {"member", member}});
      std::erase(groups_[group].proxies, member);
    }
  }

  // Under an exit chain, a select group that starts with a node starts with
  // the main group instead, so its default choice leaves through the exit.
  void put_main_first() {
    for (Group& group : groups_) {
      if (group.type != "select" || group.proxies.empty() ||
          !nodes_.contains(group.proxies.front())) {
        continue;
      }
      // Erasing first and then inserting at the front leaves the main group present exactly once.
      std::erase(group.proxies, main_group_);
      group.proxies.insert(group.proxies.begin(), main_group_);
    }
  }

  std::vector<json::OrderedValue> output() const {
    std::vector<json::OrderedValue> result;
    for (const Group& group : groups_) {
      if (!live_.contains(group.name)) continue;
      // std::map orders the keys alphabetically, so each output mapping lists its keys in sorted
      // order.
      std::map<std::string, json::OrderedValue> fields;
      fields.emplace("name", group.name);
      fields.emplace("type", group.type);
      fields.emplace("proxies", group.proxies);
      for (const auto& [key, value] : group.extra) fields.insert_or_assign(key, value);
      if (group.type != "select") {
        // emplace keeps a passed-through value, so these defaults apply only when the template did
        // not set the key.
        fields.emplace("lazy", false);
        fields.emplace("url", kDefaultCheckUrl);
        fields.emplace("interval", 300);
      }
      json::OrderedValue object = json::OrderedValue::object();
      for (auto& [key, value] : fields) object[key] = std::move(value);
      result.push_back(std::move(object));
    }
    return result;
  }

  std::span<const std::string> node_order_;
  NameSet nodes_;
  NameSet taken_;
  std::string main_group_;
  bool exit_chain_;

  std::map<std::string, std::string, std::less<>> legacy_aliases_;
  NameSet seen_;
  NameSet bypassed_;
  std::vector<Candidate> candidates_;
  std::vector<Group> groups_;
  std::unordered_set<std::string> live_;
  std::vector<TemplateRejection> rejected_;
};

}  // namespace

std::string_view template_reject_reason_text(TemplateRejectReason reason) {
  switch (reason) {
    case TemplateRejectReason::EmptyName:
      return "empty_name";
    case TemplateRejectReason::MainPlaceholder:
      return "main_placeholder";
    case TemplateRejectReason::ReservedName:
      return "reserved_name";
    case TemplateRejectReason::MainAlias:
      return "main_alias";
    case TemplateRejectReason::NodeNameClash:
      return "node_name_clash";
    case TemplateRejectReason::ExistingGroup:
      return "existing_group";
    case TemplateRejectReason::LegacyLabelAlias:
      return "legacy_label_alias";
    case TemplateRejectReason::DuplicateName:
      return "duplicate_name";
    case TemplateRejectReason::UnsupportedType:
      return "unsupported_type";
    case TemplateRejectReason::ExitBypass:
      return "exit_bypass";
    case TemplateRejectReason::EmptyAfterFilter:
      // EmptyAfterFilter falls through to the final return, which also covers any value outside
      // the listed reasons.
      break;
  }
  return "empty_after_filter";
}

TemplateGroupsResult instantiate_template_groups(std::span<const json::OrderedValue> templates,
                                                 std::span<const std::string> node_names,
                                                 std::string_view main_group,
                                                 std::span<const std::string> taken_names,
                                                 ExitChain exit_chain) {
  // A fresh instance per call keeps the state of one run out of the next.
  return Instantiation(node_names, main_group, taken_names, exit_chain).run(templates);
}

}  // namespace quelt::rules
