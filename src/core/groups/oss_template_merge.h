#pragma once
// The operator's rule templates folded into one rule source: their rules
// deduplicated across templates (whole lines, case-sensitive), the rules of
// high-priority templates before the low ones, a template in "replace" mode
// dropping what the earlier ones gave, and, for the configuration
// generator, the templates' proxy groups with the policy each one finally
// stands for.
//
// Pure but for its log lines (target "proxy_ffi::quelt_core::remote_rules",
// URLs redacted): one per template and one summary. Linear in the total
// number of rules.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/settings/clash_rules_source.h"
#include "rules/remote_rule_snapshot.h"

namespace quelt {

// One template and its body; none when it was neither downloaded nor
// cached.
using OssTemplate = std::pair<ClashRulesSource, std::optional<std::string>>;

struct OssMergeResult {
  // body {"rules":[...]} (plus "sub-rules" when a template gave some), the
  // templates' groups and targets, action Proxy, mode ReplaceAll after a
  // replace-mode template, else Merge.
  rules::RemoteRuleSnapshotEntry entry;
  std::size_t rule_count = 0;  // rules in the body
};

// Templates in the settings' order. Nothing when no template was usable,
// or when the usable ones gave no rule, no sub-rules and no replace.
[[nodiscard]] std::optional<OssMergeResult> merge_oss_clash_templates(
    const std::vector<OssTemplate>& templates);

}  // namespace quelt
