#pragma once
// The remote-rule snapshot: the rule sources that the configuration
// generator merges into every engine configuration, published whole by the
// remote-rule refresh and held in a process-wide slot
// (foundation/process_slots.h). Plain values: a copy is a deep copy.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "rules/rule_action.h"

namespace quelt::rules {

// How remote rules enter the rule list.
enum class RemoteRuleMode : std::uint8_t {
  Merge,       // "merge"
  ReplaceAll,  // "replaceAll"
};

// "merge" or "replaceAll".
constexpr std::string_view remote_rule_mode_name(RemoteRuleMode mode) {
  return mode == RemoteRuleMode::Merge ? "merge" : "replaceAll";
}

// What a rule-set file lists.
enum class RuleSetBehavior : std::uint8_t {
  Domain = 0,
  IpCidr = 1,
};

// A rule-set file source: the generator turns it into one rule provider and
// one RULE-SET rule instead of parsing a body.
struct RuleSetSource {
  std::string url;   // where the rule-set file is downloaded from
  std::string name;  // the rule-provider name
  RuleSetBehavior behavior = RuleSetBehavior::Domain;

  bool operator==(const RuleSetSource&) const = default;
};

// The operator's template part of a source.
struct RemoteTemplate {
  // The template's proxy-group objects, as written.
  std::vector<json::OrderedValue> groups;
  // Template group name -> the policy it stands for; "$app_name" means the
  // main group.
  std::map<std::string, std::string, std::less<>> group_targets;

  bool operator==(const RemoteTemplate&) const = default;
};

// One rule source of the snapshot.
struct RemoteRuleSnapshotEntry {
  // The source's document text; empty for a rule-set entry.
  std::string body{};
  std::optional<RuleSetSource> rule_set{};
  // Present for an operator (OSS) template source.
  std::optional<RemoteTemplate> remote_template{};
  // The policy of rules that name none.
  RuleAction action = RuleAction::Proxy;
  // The source's own strategy; none means the snapshot's strategy.
  std::optional<RemoteRuleMode> mode{};

  bool operator==(const RemoteRuleSnapshotEntry&) const = default;
};

struct RemoteRuleSnapshot {
  std::vector<RemoteRuleSnapshotEntry> entries;  // in publication order
  RemoteRuleMode strategy = RemoteRuleMode::Merge;

  bool operator==(const RemoteRuleSnapshot&) const = default;
};

}  // namespace quelt::rules
