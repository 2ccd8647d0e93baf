#pragma once
// Merging remote rule documents into the configuration being generated. The
// generator walks the remote-rule snapshot, turns each entry into a JSON
// document (remote_rule_doc_to_json) and applies it: the document's rules
// pass the policy rewrite (so every rule names a policy of this
// configuration) and enter the rule list ahead of the built-in rules, or
// replace them, or replace the whole list; its "sub-rules" sets are
// rewritten the same way and added; other sections are merged key by key.
//
// The generated rule list has a fixed shape: the user segment, then the
// built-in rules and the final MATCH rule. The caller says where the user
// segment ends (`rules_at`) and which policy the final rule names (`main`).
//
// Functions change only what they are given; they log under the target
// "proxy_config::remote_rule". A rule provider's "path" that would leave the
// engine's data directory (absolute, or with a ".." component) is dropped
// with a WARN, so a remote document cannot make the engine write elsewhere.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "rules/policy_rewrite.h"
#include "rules/remote_rule_doc.h"
#include "rules/remote_rule_snapshot.h"

namespace quelt::rules {

// Trimmed, ASCII case ignored: "merge" or "replaceAll"; nothing otherwise.
[[nodiscard]] std::optional<RemoteRuleMode> parse_remote_rule_mode(std::string_view text);

// The counters of one configuration generation; the generator owns them and
// writes them into its summary log.
struct RemoteRuleApplyStats {
  std::uint32_t applied = 0;              // documents applied (generator)
  std::uint32_t invalid = 0;              // entries that gave the empty document (generator)
  std::uint32_t rules_from_remote = 0;    // remote rules put into the rule list
  std::uint32_t docs_without_policy = 0;  // documents without an explicit policy (generator)
  std::uint32_t engine_mismatch = 0;      // documents for another engine (generator)
  std::uint32_t dropped = 0;              // remote rules dropped by the policy rewrite
  bool replaced = false;                  // some merge replaced rules instead of inserting
  bool kept_builtin_on_empty = false;     // some replace found nothing usable and kept the rules

  bool operator==(const RemoteRuleApplyStats&) const = default;
};

// Given for snapshot entries that carry an operator template.
struct RemoteTemplateContext {
  bool keep_user_rules = true;     // keep the user segment
  std::size_t user_rules_len = 0;  // its length when the context was made
  std::string main;
  // Template group name -> policy, "$app_name" already replaced by `main`.
  std::map<std::string, std::string, std::less<>> group_targets;
};

// What a template context asks of the user segment.
enum class TemplateMode : std::uint8_t {
  NoTemplate,
  KeepUserRules,
  DropUserRules,
};

// Clash: a copy of the reduced document. List or payload: {"rules": lines}.
// Sing-box and the empty document: nothing (not for this engine).
[[nodiscard]] std::optional<json::OrderedValue> remote_rule_doc_to_json(const RemoteRuleDoc& doc);

// Merges `doc` into `config`. Does nothing unless both are objects and
// `doc` has a key. `mode` is the entry's own strategy, else the snapshot's.
void apply_remote_rule_doc(json::OrderedValue& config, const json::OrderedValue& doc,
                           RemoteRuleMode mode, RemoteRuleApplyStats& stats, std::string_view main,
                           const std::optional<RemoteTemplateContext>& template_context,
                           std::size_t rules_at);

// The names a rule of `doc` may target in `config`: the built-in policies,
// "PROXY", the names of the configuration's proxy groups and proxies; the
// rule providers of both documents; the template's group targets.
[[nodiscard]] PolicyRewriteContext build_policy_rewrite_context(
    const json::OrderedValue& config, const json::OrderedValue& doc, std::string_view main,
    const RemoteTemplateContext* template_context);

// Rewrites the remote rules (when a context is given) and puts them into
// `rules` (an array) as the strategy and template mode say.
void merge_remote_rules(json::OrderedValue& rules, const json::OrderedValue& remote,
                        RemoteRuleMode mode, RemoteRuleApplyStats& stats,
                        const PolicyRewriteContext* context, TemplateMode template_mode,
                        std::size_t user_rules_len, std::size_t rules_at);

}  // namespace quelt::rules
