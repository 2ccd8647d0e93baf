/*
 * Folds a list of rule templates into one rule-snapshot entry. merge_oss_clash_templates walks the
 * templates in order and hands each body to merge_one. merge_one parses the body, keeps it only
 * when it is a Clash configuration, and collects its rules, sub-rules and proxy groups into
 * TemplateParts. It then either resets the shared Merged state (replace mode) or adds to it.
 * Merged carries the running high and low rule lists, the set of rules already taken and the names
 * of groups already kept, so a merge-mode template adds no rule or group name that is already
 * there. At the end the high rules, then the low rules, become the JSON body, and the groups and
 * targets travel alongside it.
 */
#include "core/groups/oss_template_merge.h"

#include <map>
#include <set>
#include <unordered_set>

#include "foundation/redact.h"
#include "panel/reply_fields.h"
#include "platform/ascii_text.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/yaml.h"
#include "rules/remote_rule_doc.h"
#include "rules/remote_rule_merge.h"
#include "rules/rule_targets.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::remote_rules";

using GroupTargets = std::map<std::string, std::string, std::less<>>;

// What one template brings.
struct TemplateParts {
  // Only the string entries of the "rules" array, in their order; other entries are dropped.
  std::vector<std::string> rules;
  // The "sub-rules" value as found, whatever its JSON type.
  std::optional<json::OrderedValue> sub_rules;
  // Group name mapped to the policy that name finally resolves to.
  GroupTargets group_targets;
  // The "proxy-groups" entries copied verbatim, including ones without a usable name.
  std::vector<json::OrderedValue> groups;
};

// Everything merged so far.
struct Merged {
  // Rules from replace-mode and non-low templates; these come before the low rules in the body.
  std::vector<std::string> high;
  std::vector<std::string> low;
  // Every rule taken since the last replace, across both lists, so a rule already in high is never
  // added to low again.
  std::unordered_set<std::string> seen;
  // The first template's sub-rules win, unless a later replace-mode template resets them.
  std::optional<json::OrderedValue> sub_rules;
  GroupTargets group_targets;
  std::vector<json::OrderedValue> groups;
  // A group without a string name counts as "", so in merge mode only the first such group is
  // kept.
  std::set<std::string, std::less<>> group_names;
  // Set by the first replace-mode template and never cleared; it decides ReplaceAll over Merge.
  bool replaced = false;
  bool merged_any = false;
};

std::string group_name(const json::OrderedValue& group) {
  if (!group.is_object()) return {};
  const auto name = group.find("name");
  return name != group.end() && name->is_string() ? name->get<std::string>() : std::string();
}

// The template's groups and the final policy of each, from its YAML form;
// none when that does not read.
void read_groups(std::string_view body, TemplateParts& parts) {
  // The rules were read already: passed over here, not held a second time.
  auto document = yaml::read_streaming(body, "rules", [](const yaml::Node&) {});
  // A body that does not read as a YAML object, or has no proxy-groups array, leaves parts with no
  // groups and no targets.
  if (!document || !document->is_object()) return;
  const auto groups = document->find("proxy-groups");
  if (groups == document->end() || !groups->is_array()) return;
  // insert_or_assign keeps the last head for a repeated group name.
  rules::TemplateGroupHeads heads;
  for (const json::OrderedValue& group : *groups) {
    if (!group.is_object()) continue;
    const auto name = group.find("name");
    if (name == group.end() || !name->is_string()) continue;
    heads.insert_or_assign(name->get<std::string>(), rules::template_group_head(group));
  }
  // Targets are resolved only after every head is collected, so a group can refer to one defined
  // later in the template.
  for (const auto& [name, head] : heads) {
    parts.group_targets.emplace(name, rules::resolve_group_target(name, heads, 0));
  }
  parts.groups.assign(groups->begin(), groups->end());
}

TemplateParts template_parts(std::string_view body, const json::OrderedValue& document) {
  TemplateParts parts;
  if (document.is_object()) {
    if (const auto list = document.find("rules"); list != document.end() && list->is_array()) {
      for (const json::OrderedValue& rule : *list) {
        if (rule.is_string()) parts.rules.push_back(rule.get<std::string>());
      }
    }
    if (const auto sub = document.find("sub-rules"); sub != document.end()) parts.sub_rules = *sub;
  }
  read_groups(body, parts);
  return parts;
}

// The number of the template's rules taken.
std::size_t take_rules(Merged& merged, std::vector<std::string>& rules, bool low) {
  std::size_t added = 0;
  for (std::string& rule : rules) {
    // A rule already taken by this or an earlier template is skipped and not counted. Example:
    // high template A gives "MATCH,DIRECT" and low template B repeats it; B adds 0, and the rule
    // stays in high.
    if (!merged.seen.insert(rule).second) continue;
    (low ? merged.low : merged.high).push_back(std::move(rule));
    ++added;
  }
  return added;
}

std::size_t replace_with(Merged& merged, TemplateParts& parts) {
  // Replace drops everything gathered so far, including sub-rules: they become none when this
  // template has none.
  merged.high.clear();
  merged.low.clear();
  merged.seen.clear();
  merged.replaced = true;
  merged.sub_rules = std::move(parts.sub_rules);
  merged.group_targets = std::move(parts.group_targets);
  merged.groups = parts.groups;
  merged.group_names.clear();
  for (const json::OrderedValue& group : merged.groups)
    merged.group_names.insert(group_name(group));
  return take_rules(merged, parts.rules, false);
}

std::size_t merge_in(Merged& merged, TemplateParts& parts, bool low) {
  // Merge keeps existing sub-rules, and emplace keeps an existing target for a name already
  // present.
  if (!merged.sub_rules) merged.sub_rules = std::move(parts.sub_rules);
  for (auto& [name, target] : parts.group_targets) merged.group_targets.emplace(name, target);
  for (const json::OrderedValue& group : parts.groups) {
    if (merged.group_names.insert(group_name(group)).second) merged.groups.push_back(group);
  }
  return take_rules(merged, parts.rules, low);
}

void merge_one(Merged& merged, const ClashRulesSource& source, const std::string& body) {
  const std::string url = redact_sensitive(source.url).str();
  const rules::RemoteRuleDoc doc = rules::parse_remote_rule_doc(body, rules::RuleAction::Proxy);
  const std::string_view format = rules::rule_doc_format_name(doc.format);
  const std::string_view engine = rules::rule_doc_engine_name(doc.engine);
  log::info(kTarget, "[RemoteRules] OSS Clash 规则源已解析",
            {{"url", url},
             {"name", source.name},
             {"mode", source.mode},
             {"priority", source.priority},
             {"body_bytes", body.size()},
             {"format", format},
             {"engine", engine},
             {"top_keys", panel::debug_list(doc.top_keys)},
             {"rules_in_doc", doc.rules_in_doc}});
  std::optional<json::OrderedValue> document;
  // Any other format or engine leaves document empty, so the template is skipped and does not set
  // merged_any.
  if (doc.format == rules::RuleDocFormat::Config && doc.engine == rules::RuleDocEngine::Clash) {
    document = rules::remote_rule_doc_to_json(doc);
  }
  if (!document) {
    log::warn(kTarget, "[RemoteRules] OSS Clash 规则源不是 Clash 模板，跳过",
              {{"url", url}, {"format", format}, {"engine", engine}});
    return;
  }

  TemplateParts parts = template_parts(body, *document);
  // The counts are read before replace_with or merge_in move the rules out of parts.
  const std::size_t doc_rules = parts.rules.size();
  const std::size_t doc_groups = parts.groups.size();
  const bool has_sub_rules = parts.sub_rules.has_value();
  // Mode and priority are compared ignoring ASCII case. Any mode other than "replace" merges, and
  // any priority other than "low" is high; for example, mode "Replace" replaces.
  const std::size_t added = ascii::iequals(source.mode, "replace")
                                ? replace_with(merged, parts)
                                : merge_in(merged, parts, ascii::iequals(source.priority, "low"));
  merged.merged_any = true;
  log::info(kTarget, "[RemoteRules] OSS Clash 规则源已并入合成结果",
            {{"url", url},
             {"mode", source.mode},
             {"priority", source.priority},
             {"added", added},
             {"skipped_duplicates", doc_rules - added},
             {"template_groups", doc_groups},
             {"has_sub_rules", has_sub_rules}});
}

}  // namespace

std::optional<OssMergeResult> merge_oss_clash_templates(const std::vector<OssTemplate>& templates) {
  Merged merged;
  for (const auto& [source, body] : templates) {
    // A template without a body is logged and skipped; it does not count towards merged_any.
    if (!body) {
      log::warn(kTarget, "[RemoteRules] OSS Clash 规则源无正文（拉取失败且无缓存），本条跳过",
                {{"url", redact_sensitive(source.url).str()},
                 {"name", source.name},
                 {"mode", source.mode},
                 {"priority", source.priority}});
      continue;
    }
    merge_one(merged, source, *body);
  }
  if (!merged.merged_any) {
    log::warn(
        kTarget,
        "[RemoteRules] OSS Clash 规则源没有一份可用（全部拉取失败或不是 Clash 模板），本次不并入",
        {{"sources", templates.size()}});
    return std::nullopt;
  }
  log::info(kTarget, "[RemoteRules] OSS Clash 规则合成完成",
            {{"sources", templates.size()},
             {"high", merged.high.size()},
             {"low", merged.low.size()},
             {"replace", merged.replaced},
             {"template_groups", merged.groups.size()}});
  // A replace-mode template still yields an entry even with no rules, carrying an empty list and
  // mode ReplaceAll.
  if (merged.high.empty() && merged.low.empty() && !merged.sub_rules && !merged.replaced) {
    return std::nullopt;
  }

  json::OrderedValue rule_list = json::OrderedValue::array();
  // High rules come first, then low ones: high [a, b] and low [c] give rules [a, b, c].
  for (std::string& rule : merged.high) rule_list.push_back(std::move(rule));
  for (std::string& rule : merged.low) rule_list.push_back(std::move(rule));
  OssMergeResult result;
  result.rule_count = rule_list.size();
  json::OrderedValue body = json::OrderedValue::object();
  body["rules"] = std::move(rule_list);
  if (merged.sub_rules) body["sub-rules"] = std::move(*merged.sub_rules);
  result.entry.body = json::dump(body);
  result.entry.remote_template = rules::RemoteTemplate{
      .groups = std::move(merged.groups), .group_targets = std::move(merged.group_targets)};
  result.entry.action = rules::RuleAction::Proxy;
  result.entry.mode =
      merged.replaced ? rules::RemoteRuleMode::ReplaceAll : rules::RemoteRuleMode::Merge;
  return result;
}

}  // namespace quelt
