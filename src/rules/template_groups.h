#pragma once
// Template proxy groups: the proxy-group definitions of the operator's rule
// templates turned into proxy groups of the generated configuration. Each
// definition is screened (name, type), its members resolved against the
// configuration's nodes and existing groups (a member "/pattern/" selects
// nodes by a case-insensitive regular expression), members that lead
// nowhere and groups left empty are dropped, and reference cycles between
// template groups are broken. Every refused definition comes back with its
// reason.
//
// One call touches no shared state; it logs WARN events (target
// "proxy_config::template_groups") for invalid patterns and broken cycles.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace quelt::rules {

enum class TemplateRejectReason : std::uint8_t {
  EmptyName,
  MainPlaceholder,
  ReservedName,
  MainAlias,
  NodeNameClash,
  ExistingGroup,
  LegacyLabelAlias,
  DuplicateName,
  UnsupportedType,
  ExitBypass,
  EmptyAfterFilter,
};

// "empty_name", "main_placeholder", "reserved_name", "main_alias",
// "node_name_clash", "existing_group", "legacy_label_alias",
// "duplicate_name", "unsupported_type", "exit_bypass", "empty_after_filter".
[[nodiscard]] std::string_view template_reject_reason_text(TemplateRejectReason reason);

struct TemplateRejection {
  std::string name;  // the definition's name as written ("" when it has none)
  TemplateRejectReason reason;
  bool operator==(const TemplateRejection&) const = default;
};

struct TemplateGroupsResult {
  // One proxy-group object per surviving definition, in template order,
  // keys sorted: "name", "type" ("select", "url-test", "fallback",
  // "load-balance"), "proxies", and the pass-through keys of the definition.
  std::vector<json::OrderedValue> groups;
  // Screening rejections in template order, then the groups emptied by
  // member filtering.
  std::vector<TemplateRejection> rejected;
};

// Whether the main group routes through a custom exit chain. Under a chain
// only select groups are built, and a select group that starts with a node
// gets the main group first.
enum class ExitChain : std::uint8_t { Off, InForce };

// The health-check URL given to url-test, fallback and load-balance groups
// that name none.
inline constexpr std::string_view kDefaultCheckUrl = "https://www.gstatic.com/generate_204";

// `node_names`: the node proxies in proxy order. `main_group`: "PROXY", or
// "CUSTOM-EXIT" under an exit chain. `taken_names`: groups the generator
// built so far, proxies that are not nodes, pre-proxy node names.
[[nodiscard]] TemplateGroupsResult instantiate_template_groups(
    std::span<const json::OrderedValue> templates, std::span<const std::string> node_names,
    std::string_view main_group, std::span<const std::string> taken_names, ExitChain exit_chain);

}  // namespace quelt::rules
