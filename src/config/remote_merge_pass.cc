/*
 * Merges a snapshot of remote rule sources into a generated mihomo document, then tidies the
 * result. merge_remote_rules_into walks the snapshot's entries in order. A rule-set entry becomes
 * a one-provider document with a RULE-SET line, and other entries are parsed, with "$app_name"
 * replaced by the main policy for templates. Each is applied through apply_remote_rule_doc, while
 * a running index, rules_at, tracks where the next rules go, and the counts land in the returned
 * stats. Afterwards the dead rules behind the first MATCH are cut and unreferenced groups are
 * pruned: label groups and the cut only when remote rules were added, template groups on every
 * call.
 */
#include "config/remote_merge_pass.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <vector>

#include "config/node_name_list.h"
#include "platform/log.h"
#include "rules/remote_rule_doc.h"
#include "rules/rule_line.h"
#include "rules/rule_targets.h"

namespace quelt::config {
namespace {

constexpr std::string_view kRemoteTarget = "proxy_config::remote_rule";
constexpr std::string_view kTarget = "proxy_config::mihomo";

// The main policy is the policy of the last MATCH line in rules. It is "PROXY" when there is no
// rules array, no MATCH with a readable policy, or that policy is empty; scanning from the end
// lets a later MATCH win.
std::string app_name_policy(const json::OrderedValue& document) {
  auto rules = document.find("rules");
  if (rules == document.end() || !rules->is_array()) return "PROXY";
  for (auto it = rules->rbegin(); it != rules->rend(); ++it) {
    if (!it->is_string() || !rules::is_match_rule_value(*it)) continue;
    std::optional<std::string> policy = rules::rule_line_policy(it->get<std::string>());
    if (!policy) continue;
    return policy->empty() ? std::string("PROXY") : *policy;
  }
  return "PROXY";
}

// Counts non-overlapping occurrences; the result only feeds the template log event.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Replaces occurrences left to right, resuming after each replaced span, so text inserted from
// `to` is never scanned again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// Index of the first MATCH line; the rules size when there is none, and 0 when the document has no
// rules array.
std::size_t first_match_index(const json::OrderedValue& document) {
  auto rules = document.find("rules");
  if (rules == document.end() || !rules->is_array()) return 0;
  for (std::size_t i = 0; i < rules->size(); ++i) {
    if (rules::is_match_rule_value((*rules)[i])) return i;
  }
  return rules->size();
}

std::string_view outbound_text(rules::RuleAction action) {
  return rules::rule_action_policy(action);
}

// Wraps one rule-set source as a small remote document: one http provider in mrs format, with
// behavior ipcidr or else domain, and a single rule "RULE-SET,<name>,<policy of action>".
json::OrderedValue rule_set_document(const rules::RuleSetSource& source, std::string_view name,
                                     rules::RuleAction action) {
  json::OrderedValue provider = json::OrderedValue::object();
  provider["type"] = "http";
  provider["behavior"] = source.behavior == rules::RuleSetBehavior::IpCidr ? "ipcidr" : "domain";
  provider["format"] = "mrs";
  provider["url"] = source.url;
  provider["interval"] = 86400;
  json::OrderedValue doc = json::OrderedValue::object();
  doc["rule-providers"] = json::OrderedValue::object();
  doc["rule-providers"][std::string(name)] = std::move(provider);
  doc["rules"] = json::OrderedValue::array();
  doc["rules"].push_back(fmt::format("RULE-SET,{},{}", name, outbound_text(action)));
  return doc;
}

// Cuts the rules behind the first MATCH or FINAL line.
void cut_dead_rules(json::OrderedValue& document) {
  auto rules = document.find("rules");
  if (rules == document.end() || !rules->is_array()) return;
  for (std::size_t i = 0; i < rules->size(); ++i) {
    if (!rules::is_match_rule_value((*rules)[i])) continue;
    // Ten rules with the first MATCH at index 6 drop the three behind it; a MATCH that is already
    // last drops nothing and logs nothing.
    const std::size_t dropped = rules->size() - i - 1;
    if (dropped == 0) return;
    rules->erase(rules->begin() + static_cast<std::ptrdiff_t>(i + 1), rules->end());
    log::info(kTarget, "[MihomoGenerator] 已截掉首个 MATCH 之后的死规则",
              {{"dropped", static_cast<unsigned long long>(dropped)}});
    return;
  }
}

// Returns whether any label group was removed. Label groups are candidates only when `merged` is
// true; template groups always are.
bool prune_groups(json::OrderedValue& document, const RemoteMergeInput& input, bool merged) {
  std::set<std::string, std::less<>> labels;
  if (merged) labels.insert(input.label_group_names.begin(), input.label_group_names.end());
  const std::set<std::string, std::less<>> templates(input.template_group_names.begin(),
                                                     input.template_group_names.end());
  auto groups = document.find("proxy-groups");
  // With no candidate names, or no proxy-groups array, nothing is touched.
  if ((labels.empty() && templates.empty()) || groups == document.end() || !groups->is_array()) {
    return false;
  }
  // The walk follows every member, so the groups get their names back.
  put_in_node_names(*groups, input.node_names);
  // keep holds the names prune_unreferenced_groups returns for the document's rule targets.
  const rules::NameSet keep =
      rules::prune_unreferenced_groups(*groups, rules::collect_rule_targets(document));
  // kept collects the surviving groups in their original order and then replaces the whole array.
  json::OrderedValue kept = json::OrderedValue::array();
  std::vector<std::string> dropped_labels;
  std::vector<std::string> dropped_templates;
  for (json::OrderedValue& group : *groups) {
    std::string name;
    if (group.is_object()) {
      auto it = group.find("name");
      if (it != group.end() && it->is_string()) name = it->get<std::string>();
    }
    // Only label and template groups are ever removed; any other group stays even when keep lacks
    // it, and a group without a name is read as "".
    if (!keep.contains(name)) {
      if (labels.contains(name)) {
        dropped_labels.push_back(std::move(name));
        continue;
      }
      if (templates.contains(name)) {
        dropped_templates.push_back(std::move(name));
        continue;
      }
    }
    kept.push_back(std::move(group));
  }
  *groups = std::move(kept);
  const auto left = static_cast<unsigned long long>(groups->size());
  if (!dropped_labels.empty()) {
    log::info(kTarget, "[MihomoGenerator] 远程规则并入后无规则指向的 label 组已移除",
              {{"dropped", fmt::format("{}", dropped_labels)}, {"kept", left}});
  }
  if (!dropped_templates.empty()) {
    log::info(kTarget, "[MihomoGenerator] 无规则指向的 OSS 模板策略组已移除",
              {{"dropped", fmt::format("{}", dropped_templates)}, {"kept", left}});
  }
  return !dropped_labels.empty();
}

}  // namespace

rules::RemoteRuleApplyStats merge_remote_rules_into(json::OrderedValue& document,
                                                    const rules::RemoteRuleSnapshot& snapshot,
                                                    const std::string& disabled_reason,
                                                    const RemoteMergeInput& input,
                                                    bool& label_groups_pruned) {
  rules::RemoteRuleApplyStats stats;
  // merged records that remote entries were applied on this run; it gates the dead-rule cut, the
  // ad-filter note and label pruning.
  bool merged = false;
  // A non-empty disabled_reason skips every remote entry, but prune_groups still runs below for
  // the template groups.
  if (!disabled_reason.empty()) {
    log::warn(kRemoteTarget, "[RemoteRule] 处于熔断状态，本次不并入远程规则",
              {{"reason", disabled_reason}});
  } else if (!snapshot.entries.empty()) {
    merged = true;
    const std::string main = app_name_policy(document);
    // rules_at is where the next remote rules are inserted, starting from input.rules_at.
    std::size_t rules_at = input.rules_at;
    std::vector<std::string> set_names;
    // Runs after a document is applied. In ReplaceAll mode, when rules were added, the index jumps
    // to the first MATCH; otherwise it moves past the rules just added, so rules_at 12 and a
    // document adding 5 rules gives 17.
    auto move_rules_at = [&](rules::RemoteRuleMode mode, std::uint32_t before) {
      const std::uint32_t grown = stats.rules_from_remote - before;
      if (mode == rules::RemoteRuleMode::ReplaceAll && grown > 0) {
        rules_at = first_match_index(document);
      } else {
        rules_at += grown;
      }
    };
    for (const rules::RemoteRuleSnapshotEntry& entry : snapshot.entries) {
      // An entry's own mode overrides the snapshot's strategy.
      const rules::RemoteRuleMode mode = entry.mode.value_or(snapshot.strategy);
      if (entry.rule_set) {
        std::string name = entry.rule_set->name;
        // Duplicate rule-set names get suffixes: the second "ads" becomes "ads-2", a third
        // "ads-3".
        for (int n = 2; std::ranges::find(set_names, name) != set_names.end(); ++n) {
          name = fmt::format("{}-{}", entry.rule_set->name, n);
        }
        set_names.push_back(name);
        const std::uint32_t before = stats.rules_from_remote;
        rules::apply_remote_rule_doc(document,
                                     rule_set_document(*entry.rule_set, name, entry.action), mode,
                                     stats, main, std::nullopt, rules_at);
        move_rules_at(mode, before);
        ++stats.applied;
        // Every rule-set entry is counted under docs_without_policy.
        ++stats.docs_without_policy;
        continue;
      }
      std::optional<rules::RemoteTemplateContext> context;
      std::string text;
      if (entry.remote_template) {
        rules::RemoteTemplateContext made;
        made.user_rules_len = input.rules_at;
        made.main = main;
        for (const auto& [group, policy] : entry.remote_template->group_targets) {
          // A template group whose target is "$app_name" is pointed at the main policy.
          made.group_targets[group] = policy == "$app_name" ? main : policy;
        }
        const std::size_t placeholders = count_of(entry.body, "$app_name");
        log::info(kRemoteTarget, "[RemoteRule] 并入 OSS Clash 规则模板",
                  {{"main", main},
                   {"rules_at", static_cast<unsigned long long>(input.rules_at)},
                   {"template_groups", static_cast<unsigned long long>(made.group_targets.size())},
                   {"placeholders", static_cast<unsigned long long>(placeholders)}});
        text = replace_all(entry.body, "$app_name", main);
        context = std::move(made);
      } else {
        text = entry.body;
      }
      rules::RemoteRuleDoc doc = rules::parse_remote_rule_doc(text, entry.action);
      // Text that parses as neither a config nor a rule list counts as invalid, and text that
      // cannot become this engine's JSON counts as engine_mismatch; neither is applied.
      if (doc.format == rules::RuleDocFormat::None) {
        ++stats.invalid;
        continue;
      }
      std::optional<json::OrderedValue> body = rules::remote_rule_doc_to_json(doc);
      if (!body) {
        ++stats.engine_mismatch;
        continue;
      }
      if (!doc.has_explicit_policy) ++stats.docs_without_policy;
      const std::uint32_t before = stats.rules_from_remote;
      rules::apply_remote_rule_doc(document, *body, mode, stats, main, context, rules_at);
      // Template documents carry their own context, and rules_at is left where it is after them.
      if (!context) move_rules_at(mode, before);
      ++stats.applied;
    }
    log::info(kRemoteTarget, "[RemoteRule] 远程配置已并入生成结果",
              {{"target", "clash"},
               {"strategy",
                snapshot.strategy == rules::RemoteRuleMode::ReplaceAll ? "replaceAll" : "merge"},
               {"applied", stats.applied},
               {"invalid", stats.invalid},
               {"rules_from_remote", stats.rules_from_remote},
               {"replaced", stats.replaced},
               {"kept_builtin_on_empty", stats.kept_builtin_on_empty},
               {"docs_without_policy", stats.docs_without_policy},
               {"engine_mismatch", stats.engine_mismatch},
               {"dropped", stats.dropped}});
    if (stats.invalid != 0) {
      log::warn(kRemoteTarget,
                "[RemoteRule] 部分远程源无法识别，本次未并入（既非配置也非规则列表）",
                {{"invalid", stats.invalid}});
    }
    if (stats.engine_mismatch != 0) {
      log::warn(kRemoteTarget, "[RemoteRule] 部分远程配置属于另一个引擎，本次未并入",
                {{"mismatch", stats.engine_mismatch}, {"target", "clash"}});
    }
  }

  if (merged && stats.replaced && input.block_ads) {
    log::info(
        kTarget,
        "[MihomoGenerator] OSS replace 已接管内置段，广告过滤随之由远程规则决定（与 1.0 同）");
  }
  // Dead rules are cut only when remote rules were added; the generated document alone is left as
  // it is.
  if (merged && stats.rules_from_remote != 0) cut_dead_rules(document);
  // Label groups become pruning candidates only when remote rules were added; label_groups_pruned
  // reports whether any of them were removed.
  label_groups_pruned = prune_groups(document, input, merged && stats.rules_from_remote != 0);
  return stats;
}

}  // namespace quelt::config
