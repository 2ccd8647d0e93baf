#pragma once
// The operator's remote rule sources merged into a finished engine
// document: each snapshot entry becomes a document (a rule-set entry a rule
// provider plus one RULE-SET rule) handed to the remote-rule merger; then
// rules behind the first MATCH are cut and label or template groups that no
// rule reaches any more are removed.
//
// Reads the remote-rule snapshot and breaker once per call. Logs under
// "proxy_config::remote_rule" and "proxy_config::mihomo".

#include <cstddef>
#include <span>
#include <string>

#include "platform/json.h"
#include "rules/remote_rule_merge.h"
#include "rules/remote_rule_snapshot.h"

namespace quelt::config {

struct RemoteMergeInput {
  // Where merged rules go in Merge mode (after the user part).
  std::size_t rules_at = 0;
  bool block_ads = false;
  // Display names of the label groups, and the template group names.
  std::span<const std::string> label_group_names;
  std::span<const std::string> template_group_names;
  // The names node-name stand-ins in the groups stand for
  // (node_name_list.h).
  std::span<const std::string> node_names;
};

// Merges `snapshot` into `document` (a top-level mapping with "rules" and
// "proxy-groups"), unless `disabled_reason` is not empty; then cuts and
// prunes. Returns the statistics; `label_groups_pruned` is set to whether a
// label group was removed.
rules::RemoteRuleApplyStats merge_remote_rules_into(json::OrderedValue& document,
                                                    const rules::RemoteRuleSnapshot& snapshot,
                                                    const std::string& disabled_reason,
                                                    const RemoteMergeInput& input,
                                                    bool& label_groups_pruned);

}  // namespace quelt::config
