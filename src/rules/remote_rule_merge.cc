/*
 * Merges one remote rule document into the configuration object by walking the document's keys in
 * byte order, recursing where both sides hold an object. A "rules" array goes through
 * build_policy_rewrite_context and merge_remote_rules: rewrite_policies rewrites or drops each
 * text rule, then the survivors are inserted after the user segment or replace part or all of the
 * list. The "sub-rules" sets are rewritten set by set and assigned over the configuration's sets
 * of the same name. Top-level rule providers lose any path that leaves the data directory, and
 * every other key is merged recursively or overwritten. Counts go into RemoteRuleApplyStats and
 * saturate at the 32-bit maximum.
 */
#include "rules/remote_rule_merge.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::rules {
namespace {

constexpr std::string_view kTarget = "proxy_config::remote_rule";
// Caps only the rule texts quoted in the drop warning; the dropped count still covers every
// dropped rule.
constexpr std::size_t kMaxDropSamples = 5;

using Array = json::OrderedValue::array_t;

// Sums in 64 bits and clamps, so a counter at 4294967290 plus 10 stays at 4294967295 instead of
// wrapping to 4.
void add_count(std::uint32_t& counter, std::size_t n) {
  const std::uint64_t sum = std::uint64_t{counter} + n;
  counter = sum > std::numeric_limits<std::uint32_t>::max()
                ? std::numeric_limits<std::uint32_t>::max()
                : static_cast<std::uint32_t>(sum);
}

// ["a", "b"]: the samples as one log field.
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::debug_quote(texts[i]);
  }
  out += "]";
  return out;
}

// Only object items of an array at `key` that carry a text "name" contribute; a missing or
// non-array section adds nothing.
void add_object_names(const json::OrderedValue& config, std::string_view key, NameSet& names) {
  const auto list = config.find(key);
  if (list == config.end() || !list->is_array()) return;
  for (const json::OrderedValue& item : *list) {
    if (!item.is_object()) continue;
    if (const auto name = item.find("name"); name != item.end() && name->is_string()) {
      names.insert(name->get<std::string>());
    }
  }
}

// Inserts each key of the object at `key`; a missing or non-object value adds nothing.
void add_keys(const json::OrderedValue& object, std::string_view key, NameSet& names) {
  const auto map = object.find(key);
  if (map == object.end() || !map->is_object()) return;
  for (auto it = map->begin(); it != map->end(); ++it) names.insert(it.key());
}

// A relative path without "..": it resolves inside the engine's home
// directory. The empty path lets the engine choose its own file there.
bool path_stays_in_data_dir(std::string_view path) {
  // An absolute path or one with an embedded NUL is rejected before the components are examined.
  if (path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The `<=` bound also checks the part after the last slash: "a/../b" yields "a", "..", "b" and
  // fails, "a/b/" yields "a", "b", "" and passes, and "..." is not "..". When `end` equals the
  // size, `start` becomes size + 1 and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The document's rule providers with every "path" that would leave the
// engine's data directory removed. The engine may run as root and writes
// downloaded rule sets to these paths.
json::OrderedValue confined_rule_providers(const json::OrderedValue& providers) {
  // Works on a copy, so the remote document passed in stays unchanged.
  json::OrderedValue confined = providers;
  for (auto it = confined.begin(); it != confined.end(); ++it) {
    if (!it->is_object()) continue;
    const auto path = it->find("path");
    if (path == it->end() || !path->is_string()) continue;
    const std::string& text = path->get_ref<const std::string&>();
    if (path_stays_in_data_dir(text)) continue;
    log::warn(kTarget, "[RemoteRule] 远程规则集 path 不在引擎数据目录内，已去掉",
              {{"provider", it.key()}, {"path", text}});
    // Only the "path" key goes; the provider itself is kept. Entries that are not objects or have
    // no text path pass through untouched.
    it->erase("path");
  }
  return confined;
}

// Rewrites the remote rules' policies; drops those that name nothing of
// this configuration.
void rewrite_policies(Array& list, RemoteRuleApplyStats& stats,
                      const PolicyRewriteContext& context) {
  // The size before filtering gives the drop count: 10 rules with 3 dropped log dropped = 3.
  const std::size_t before = list.size();
  std::size_t rewritten = 0;
  std::vector<std::string> samples;
  Array kept;
  kept.reserve(list.size());
  for (json::OrderedValue& item : list) {
    // Non-text entries are kept as they are; they are neither rewritten nor counted.
    if (!item.is_string()) {
      kept.push_back(std::move(item));
      continue;
    }
    const std::string& text = item.get_ref<const std::string&>();
    // A null result means the rule names nothing this configuration knows, and the rule is
    // dropped.
    std::optional<std::string> line = rewrite_rule_policies(text, context);
    if (!line) {
      // `text` still refers to the untouched item here, so the sample is the original rule line.
      if (samples.size() < kMaxDropSamples) samples.push_back(text);
      continue;
    }
    // Only a line whose text changed counts as rewritten; an unchanged rule is moved over as it
    // was.
    if (*line != text) {
      ++rewritten;
      kept.emplace_back(std::move(*line));
    } else {
      kept.push_back(std::move(item));
    }
  }
  // The list is rebuilt rather than edited in place, so kept rules keep their source order.
  list = std::move(kept);
  if (rewritten > 0) {
    log::info(
        kTarget,
        "[RemoteRule] 远程规则的策略槽已按本配置的组名改写（1.0 模板组名 / 模板自带组默认走向）",
        {{"rewritten", rewritten}, {"main", context.main}});
  }
  const std::size_t dropped = before - list.size();
  if (dropped > 0) {
    add_count(stats.dropped, dropped);
    log::warn(kTarget, "[RemoteRule] 丢弃引用了不存在策略组的远程规则（并入会让引擎拒绝整份配置）",
              {{"dropped", dropped},
               {"samples", quoted_list(samples)},
               {"known_policies", context.policy_names.size()}});
  }
}

// Moves `remote` into `rules` before `index`, preserving its order; every caller passes an index
// no greater than the size.
void insert_at(Array& rules, std::size_t index, Array&& remote) {
  rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(index),
               std::make_move_iterator(remote.begin()), std::make_move_iterator(remote.end()));
}

// Builds a fresh object with the set names in byte order. A set that is not an array becomes an
// empty array, and lines that fail the rewrite are dropped without being counted in the stats.
json::OrderedValue rewritten_sub_rules(const json::OrderedValue& sets,
                                       const PolicyRewriteContext& context) {
  std::vector<std::string> names;
  for (auto it = sets.begin(); it != sets.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  json::OrderedValue rewritten = json::OrderedValue::object();
  for (const std::string& name : names) {
    json::OrderedValue lines = json::OrderedValue::array();
    const json::OrderedValue& set = sets[name];
    if (set.is_array()) {
      for (const json::OrderedValue& item : set) {
        if (!item.is_string()) continue;
        if (auto line = rewrite_rule_policies(item.get_ref<const std::string&>(), context)) {
          lines.push_back(std::move(*line));
        }
      }
    }
    rewritten[name] = std::move(lines);
  }
  return rewritten;
}

// Recursive step of apply_remote_rule_doc. Only the outermost call has `top_level` true and may
// carry a template context; nested levels pass null and false.
void apply_level(json::OrderedValue& config, const json::OrderedValue& doc, RemoteRuleMode mode,
                 RemoteRuleApplyStats& stats, std::string_view main,
                 const RemoteTemplateContext* template_context, std::size_t rules_at,
                 bool top_level) {
  // Non-object inputs and an empty document leave the configuration unchanged.
  if (!config.is_object() || !doc.is_object() || doc.empty()) return;
  std::vector<std::string> keys;
  keys.reserve(doc.size());
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // Byte order, so "rules" is merged before "sub-rules".
  std::sort(keys.begin(), keys.end());

  for (const std::string& key : keys) {
    const json::OrderedValue& value = doc[key];
    if (key == "rules") {
      const auto rules = config.find("rules");
      // The rewrite and merge happen only when the configuration already has a "rules" array;
      // otherwise the remote "rules" falls through to the plain key merge below and is copied
      // without any rewrite.
      if (rules != config.end() && rules->is_array()) {
        // A non-array remote value leaves the built-in rules untouched and is recorded as
        // kept_builtin_on_empty.
        if (!value.is_array()) {
          stats.kept_builtin_on_empty = true;
          log::warn(kTarget, "[RemoteRule] 远程 rules 不是数组，保留内置规则");
          continue;
        }
        // The context is built from this level's configuration and document, so the rule providers
        // of both are known targets.
        const PolicyRewriteContext context =
            build_policy_rewrite_context(config, doc, main, template_context);
        const TemplateMode template_mode = template_context == nullptr ? TemplateMode::NoTemplate
                                           : template_context->keep_user_rules
                                               ? TemplateMode::KeepUserRules
                                               : TemplateMode::DropUserRules;
        // `user_rules_len` is only meaningful with a template and is zero without one.
        merge_remote_rules(*config.find("rules"), value, mode, stats, &context, template_mode,
                           template_context ? template_context->user_rules_len : 0, rules_at);
        continue;
      }
    }
    // A set with the same name as an existing set replaces it whole; existing sets with other
    // names are left as they were.
    if (key == "sub-rules" && value.is_object()) {
      const PolicyRewriteContext context =
          build_policy_rewrite_context(config, doc, main, template_context);
      json::OrderedValue sets = rewritten_sub_rules(value, context);
      const auto existing = config.find("sub-rules");
      if (existing != config.end() && existing->is_object()) {
        for (auto it = sets.begin(); it != sets.end(); ++it) (*existing)[it.key()] = std::move(*it);
      } else {
        config["sub-rules"] = std::move(sets);
      }
      continue;
    }

    // Holds the path-confined copy so that `source` can point at it instead of at the remote
    // value.
    json::OrderedValue confined;
    const json::OrderedValue* source = &value;
    if (top_level && key == "rule-providers" && value.is_object()) {
      confined = confined_rule_providers(value);
      source = &confined;
    }
    const auto existing = config.find(key);
    // When both sides are objects the merge recurses without a template context; otherwise the
    // remote value replaces the configuration's value whole, so for example an array replaces an
    // array.
    if (existing != config.end() && existing->is_object() && source->is_object()) {
      apply_level(*existing, *source, mode, stats, main, nullptr, rules_at, false);
    } else {
      config[key] = *source;
    }
  }
}

}  // namespace

std::optional<RemoteRuleMode> parse_remote_rule_mode(std::string_view text) {
  const std::string_view word = unicode::trim(text);
  if (ascii::iequals(word, "merge")) return RemoteRuleMode::Merge;
  if (ascii::iequals(word, "replaceAll")) return RemoteRuleMode::ReplaceAll;
  return std::nullopt;
}

// The switch covers every engine, so sing-box and the empty document reach the null result after
// it.
std::optional<json::OrderedValue> remote_rule_doc_to_json(const RemoteRuleDoc& doc) {
  switch (doc.engine) {
    case RuleDocEngine::Clash:
      return doc.document;
    case RuleDocEngine::Agnostic: {
      json::OrderedValue object = json::OrderedValue::object();
      object["rules"] = doc.lines;
      return object;
    }
    case RuleDocEngine::Singbox:
    case RuleDocEngine::Unknown:
      break;
  }
  return std::nullopt;
}

// Rule providers come from both documents because apply_level merges the document's
// "rule-providers" into the configuration as well.
PolicyRewriteContext build_policy_rewrite_context(const json::OrderedValue& config,
                                                  const json::OrderedValue& doc,
                                                  std::string_view main,
                                                  const RemoteTemplateContext* template_context) {
  PolicyRewriteContext context;
  context.main = std::string(main);
  context.policy_names = builtin_policy_set();
  context.policy_names.insert("PROXY");
  add_object_names(config, "proxy-groups", context.policy_names);
  add_object_names(config, "proxies", context.policy_names);
  add_keys(config, "rule-providers", context.rule_provider_names);
  add_keys(doc, "rule-providers", context.rule_provider_names);
  if (template_context != nullptr) context.group_targets = template_context->group_targets;
  return context;
}

void merge_remote_rules(json::OrderedValue& rules, const json::OrderedValue& remote,
                        RemoteRuleMode mode, RemoteRuleApplyStats& stats,
                        const PolicyRewriteContext* context, TemplateMode template_mode,
                        std::size_t user_rules_len, std::size_t rules_at) {
  // A non-array target is left alone; a non-array remote is treated as an empty list.
  if (!rules.is_array()) return;
  Array list;
  // Copies the remote list, so the remote document is not modified by the rewrite.
  if (remote.is_array()) list = remote.get_ref<const Array&>();
  // Without a context no rule is rewritten or dropped.
  if (context != nullptr) rewrite_policies(list, stats, *context);

  Array& current = rules.get_ref<Array&>();
  const bool replace = mode == RemoteRuleMode::ReplaceAll;
  if (template_mode == TemplateMode::NoTemplate) {
    if (replace) {
      if (list.empty()) {
        stats.kept_builtin_on_empty = true;
        log::warn(
            kTarget,
            "[RemoteRule] replaceAll 远程 rules 为空，保留内置规则（清空会让流量全部落兜底）");
        return;
      }
      add_count(stats.rules_from_remote, list.size());
      stats.replaced = true;
      // Without a template, replaceAll swaps the whole list, including the user segment and the
      // final MATCH, for the remote rules.
      current = std::move(list);
      return;
    }
    // The built-in rules end with the final MATCH; a remote one in front of
    // them would hide them.
    std::erase_if(list, [](const json::OrderedValue& item) { return is_match_rule_value(item); });
    if (list.empty()) return;
    add_count(stats.rules_from_remote, list.size());
    // `rules_at` is clamped to the list size: with rules_at 5 and 3 current rules, the remote
    // rules go at the end.
    insert_at(current, std::min(rules_at, current.size()), std::move(list));
    return;
  }

  // Length of the user prefix to keep, clamped to the current size; zero with DropUserRules. For
  // example, with user_rules_len 4 and 10 current rules, kept = 4.
  const std::size_t kept =
      template_mode == TemplateMode::KeepUserRules ? std::min(user_rules_len, current.size()) : 0;
  if (replace) {
    if (list.empty()) {
      stats.kept_builtin_on_empty = true;
      log::warn(kTarget, "[RemoteRule] OSS 规则 replace 结果为空，保留内置规则兜底");
      return;
    }
    add_count(stats.rules_from_remote, list.size());
    stats.replaced = true;
    log::info(kTarget, "[RemoteRule] OSS 规则 replace：保留用户规则段，替换内置兜底段",
              {{"oss_rules", list.size()},
               {"kept_prefix", kept},
               {"replaced_builtin", current.size() - kept}});
    // Truncating to the kept prefix removes the built-in rules and the final MATCH. With kept 4,
    // 10 current rules and 3 remote rules, the result has 7 rules.
    current.resize(kept);
    insert_at(current, kept, std::move(list));
    return;
  }
  if (list.empty()) {
    log::info(kTarget, "[RemoteRule] OSS 规则 merge 结果为空，配置不变");
    return;
  }
  add_count(stats.rules_from_remote, list.size());
  // In template mode a remote MATCH rule is not removed; it is only reported in the log.
  const bool template_match_kept =
      std::any_of(list.begin(), list.end(),
                  [](const json::OrderedValue& item) { return is_match_rule_value(item); });
  log::info(kTarget, "[RemoteRule] OSS 规则 merge：插在用户规则之后、内置兜底之前",
            {{"oss_rules", list.size()},
             {"insert_at", kept},
             {"builtin_after", current.size() - kept},
             {"template_match_kept", template_match_kept}});
  // The template merge inserts after the kept prefix and ignores `rules_at`.
  insert_at(current, kept, std::move(list));
}

void apply_remote_rule_doc(json::OrderedValue& config, const json::OrderedValue& doc,
                           RemoteRuleMode mode, RemoteRuleApplyStats& stats, std::string_view main,
                           const std::optional<RemoteTemplateContext>& template_context,
                           std::size_t rules_at) {
  // Turns the optional template into a pointer and starts the recursion at the top level, so
  // rule-provider paths are confined.
  apply_level(config, doc, mode, stats, main, template_context ? &*template_context : nullptr,
              rules_at, true);
}

}  // namespace quelt::rules
