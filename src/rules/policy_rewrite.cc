/*
 * Maps the policy field of a remote rule line onto a name the current configuration has, or
 * reports that the line must be dropped. rewrite_rule_policies splits the line and finds the
 * policy field with policy_field_index. A main-route name is replaced by context.main, and an
 * already known name leaves the line as it is. Any other name goes through replacement_policy,
 * which consults map_legacy_group_name and the template's group_targets. Every line the rewrite
 * returns has passed rule_line_targets_known, which also requires a known provider on RULE-SET
 * lines.
 */
#include "rules/policy_rewrite.h"

#include <vector>

#include "platform/ascii_text.h"
#include "platform/unicode.h"
#include "rules/group_labels.h"
#include "rules/rule_line.h"

namespace quelt::rules {
namespace {

constexpr std::string_view kAppName = "$app_name";

// "quelt", "proxy" and "$app_name" match with ASCII case ignored, as do the main-group aliases.
bool names_main_route(std::string_view policy) {
  return ascii::iequals(policy, "quelt") || ascii::iequals(policy, "proxy") ||
         ascii::iequals(policy, kAppName) || is_main_group_alias(policy);
}

// True only for a name that label_group_name builds from a table row, such as "📲 Telegram"; the
// bare label "Telegram" does not count.
bool is_label_group_name(std::string_view name) {
  for (const GroupLabel& row : group_label_table()) {
    if (label_group_name(row.label) == name) return true;
  }
  return false;
}

// The policy a rule should name instead of `policy`, or nothing.
std::optional<std::string> replacement_policy(std::string_view policy,
                                              const PolicyRewriteContext& context) {
  // A legacy name that leads to a label group takes priority, but only when the configuration
  // actually has that group.
  const std::optional<std::string> legacy = map_legacy_group_name(policy);
  if (legacy && is_label_group_name(*legacy) && !context.policy_names.empty() &&
      context.policy_names.contains(*legacy)) {
    return legacy;
  }
  // A template group is resolved through group_targets; "$app_name", or a target the configuration
  // lacks, falls back to the main route, so a known template group never causes a drop.
  if (context.group_targets) {
    if (const auto target = context.group_targets->find(policy);
        target != context.group_targets->end()) {
      if (target->second == kAppName) return context.main;
      if (context.policy_names.contains(target->second)) return target->second;
      return context.main;
    }
  }
  // Otherwise the legacy mapping decides: "$app_name" becomes the main route, and with a template
  // an unknown result also falls back to main. Without a template, a result such as "DIRECT" for
  // "直连" is returned as it is and still faces the final check.
  if (!legacy) return std::nullopt;
  if (*legacy == kAppName) return context.main;
  if (context.group_targets && !context.policy_names.contains(*legacy)) return context.main;
  return legacy;
}

}  // namespace

NameSet builtin_policy_set() { return {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"}; }

bool rule_line_targets_known(std::string_view line, const PolicyRewriteContext& context) {
  const std::vector<std::string> fields = split_rule_line(line);
  const std::string type = rule_type_of_field(fields[0]);
  if (type == "SUB-RULE") return true;
  const std::size_t index = policy_field_index(type);
  // A type whose policy index lies past the last field has no policy to test; only the provider
  // check below applies to it.
  if (index < fields.size() && !context.policy_names.contains(unicode::trim(fields[index]))) {
    return false;
  }
  if (type == "RULE-SET" && fields.size() > 1) {
    // The second field of a RULE-SET line is the provider name, which must be known even when the
    // policy is.
    return context.rule_provider_names.contains(unicode::trim(fields[1]));
  }
  return true;
}

std::optional<std::string> rewrite_rule_policies(std::string_view line,
                                                 const PolicyRewriteContext& context) {
  std::vector<std::string> fields = split_rule_line(line);
  const std::string type = rule_type_of_field(fields[0]);
  if (type == "SUB-RULE") return std::string(line);
  const std::size_t index = policy_field_index(type);
  // A line that is kept unchanged still goes through the full check, so a RULE-SET line with an
  // unknown provider is dropped here too.
  auto unchanged_if_known = [&]() -> std::optional<std::string> {
    if (rule_line_targets_known(line, context)) return std::string(line);
    return std::nullopt;
  };
  if (index >= fields.size()) return unchanged_if_known();

  const std::string_view policy = unicode::trim(fields[index]);
  std::string replacement;
  // Main-route names are replaced even when known: "PROXY" is in policy_names, yet it still
  // becomes context.main.
  if (names_main_route(policy)) {
    replacement = context.main;
  } else if (context.policy_names.contains(policy)) {
    return unchanged_if_known();
  } else {
    std::optional<std::string> found = replacement_policy(policy, context);
    if (!found) return std::nullopt;
    replacement = std::move(*found);
  }
  fields[index] = std::move(replacement);
  std::string joined = join_rule_fields(fields);
  // The rebuilt line is checked again, because the replacement may be missing from policy_names,
  // or a RULE-SET provider may be unknown.
  if (!rule_line_targets_known(joined, context)) return std::nullopt;
  return joined;
}

}  // namespace quelt::rules
