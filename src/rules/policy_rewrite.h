#pragma once
// The policy rewrite of remote rules: the policy a remote rule names (the
// main group under a historical name, the "$app_name" placeholder, a group
// of an older template, a label group under a bare label, a template group)
// mapped to a name that exists in the configuration being generated, or the
// rule dropped when nothing leads to such a name.
//
// Pure functions; thread-safe.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quelt::rules {

// A set of names with exact, case-sensitive membership; looked up by view.
using NameSet = std::set<std::string, std::less<>>;

// What a rule may target in one configuration. Built once per remote
// document by the merge; read-only here.
struct PolicyRewriteContext {
  std::string main;  // the policy of the configuration's main route
  // Every policy a rule may name: the built-in policies, "PROXY", and the
  // configuration's proxy groups and proxies.
  NameSet policy_names;
  // The rule providers of the configuration and of the remote document.
  NameSet rule_provider_names;
  // Template group name -> the policy it stands for; present only for a
  // document that belongs to a template.
  std::optional<std::map<std::string, std::string, std::less<>>> group_targets;
};

// "DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE".
[[nodiscard]] NameSet builtin_policy_set();

// The rule line with its policy mapped to a name of this configuration
// (only the policy field changes, and loses its blanks), the line unchanged
// when its policy is already known (or it has no policy field, or it is a
// SUB-RULE), or nothing: the rule must be dropped. A returned line always
// passes rule_line_targets_known.
[[nodiscard]] std::optional<std::string> rewrite_rule_policies(std::string_view line,
                                                               const PolicyRewriteContext& context);

// True when the line's policy (if it has a policy field) is a known policy
// name and, for a RULE-SET line, its provider is a known rule provider.
// SUB-RULE lines always pass.
[[nodiscard]] bool rule_line_targets_known(std::string_view line,
                                           const PolicyRewriteContext& context);

}  // namespace quelt::rules
