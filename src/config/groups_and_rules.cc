/*
 * Loads the user's rules document and, together with the remote-rule snapshot and the options,
 * turns it into the proxy groups and the ordered rule list in GenerationState.
 * build_groups_and_rules reads state.main_target, proxies and proxy_names, so these must be filled
 * first for the groups and rules to name the exit and the nodes. Groups are added as label groups,
 * then template groups, then GLOBAL. Rules run UDP bypass, WARP endpoint bypass, direct domains,
 * user rules, IP-echo domains, then, from rules_at, built-in rules, the fixed rule sets, and
 * MATCH.
 */
#include "config/groups_and_rules.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "config/dns_section.h"
#include "config/ip_text.h"
#include "config/node_name_list.h"
#include "foundation/process_slots.h"
#include "foundation/storage_crypto.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "rules/default_rules.h"
#include "rules/group_labels.h"
#include "rules/remote_rule_state.h"
#include "rules/template_groups.h"

namespace quelt::config {
namespace {

constexpr std::string_view kTarget = "proxy_config::mihomo";
constexpr std::string_view kUserRulesTarget = "proxy_config::user_rules";
// A rules file is a few kilobytes; anything this large is not one.
constexpr std::size_t kMaxRulesFileBytes = 16 * 1024 * 1024;

// These are always sent to the main target. They come after the user rules, so a user rule that
// matches first wins.
constexpr std::array<std::string_view, 9> kIpEchoDomains = {
    "ip.sb",         "ipinfo.io", "ifconfig.me", "ip-api.com", "ipify.org",
    "icanhazip.com", "myip.com",  "ident.me",    "ip.gs",
};

// Only these policies become label-group defaults, and they are compared after upper-casing.
constexpr std::array<std::string_view, 5> kOverridePolicies = {"PASS", "DIRECT", "REJECT",
                                                               "COMPATIBLE", "REJECT-DROP"};

// Changes only ASCII letters; other bytes pass through unchanged. "reject" becomes "REJECT".
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Accepts a name only when it already equals some table row's display name, and returns that
// display name.
std::optional<std::string> table_group_name(std::string_view name) {
  for (const rules::GroupLabel& row : rules::group_label_table()) {
    std::string display = rules::label_group_name(row.label);
    if (display == name) return display;
  }
  return std::nullopt;
}

// The embedded default text must parse; a failure here aborts the process.
json::Value builtin_document() {
  auto parsed = json::parse(rules::default_rules_document());
  if (!parsed) {
    // The text is compiled in; failing here is a defect of the program.
    log::error(kUserRulesTarget, "内嵌默认规则必须合法");
    std::abort();
  }
  return std::move(*parsed);
}

// Anything other than an object with an array "rules" yields an empty list. The elements are
// copied out.
std::vector<json::Value> rule_list(const json::Value& document) {
  if (!document.is_object()) return {};
  auto it = document.find("rules");
  if (it == document.end() || !it->is_array()) return {};
  return std::vector<json::Value>(it->begin(), it->end());
}

// Gives an empty string for a non-object or for a missing or non-string "name".
std::string text_name(const json::OrderedValue& object) {
  if (!object.is_object()) return {};
  auto it = object.find("name");
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::span<const std::string_view> ip_echo_domains() { return kIpEchoDomains; }

json::Value load_rules_document(const std::optional<std::string>& data_dir) {
  std::optional<std::string> text;
  // Without a data directory, or without user_rules.json, the built-in document is used.
  if (data_dir) {
    const std::filesystem::path path = std::filesystem::path(*data_dir) / "user_rules.json";
    if (fs::exists(path)) {
      log::info(kUserRulesTarget,
                fmt::format("[user_rules] 发现用户自定义规则: {}", path.string()));
      // The read is capped at kMaxRulesFileBytes. On a read error the failure is logged and the
      // built-in document is used.
      auto read = fs::read_file(path, kMaxRulesFileBytes);
      if (!read) {
        log::warn(kUserRulesTarget, fmt::format("[user_rules] 读取用户规则失败: {}, 回退到默认",
                                                read.error().message()));
      } else {
        text = decrypt_for_storage(*read);
      }
    }
  }
  if (!text) return builtin_document();
  auto parsed = json::parse(*text);
  // A file that cannot be parsed falls back to the built-in rules instead of failing the
  // generation.
  if (!parsed) {
    log::warn(kUserRulesTarget, fmt::format("[user_rules] 用户规则解析失败({})，回退内嵌默认规则",
                                            parsed.error().text()));
    return builtin_document();
  }
  return std::move(*parsed);
}

std::map<std::string, std::string> label_policy_overrides(
    const rules::RemoteRuleSnapshot& snapshot) {
  std::map<std::string, std::string> overrides;
  for (const rules::RemoteRuleSnapshotEntry& entry : snapshot.entries) {
    // Entries without a remote template contribute nothing.
    if (!entry.remote_template) continue;
    for (const auto& [group, policy] : entry.remote_template->group_targets) {
      const std::string upper = ascii_upper(policy);
      // Example: a policy of "reject" is upper-cased to "REJECT" and kept, while "PROXY" is
      // skipped.
      if (std::ranges::find(kOverridePolicies, upper) == kOverridePolicies.end()) continue;
      std::optional<std::string> display = table_group_name(group);
      if (!display) {
        // A name that is not a display name is passed through the legacy map and checked against
        // the table again.
        if (auto mapped = rules::map_legacy_group_name(group)) display = table_group_name(*mapped);
      }
      // try_emplace keeps the first policy found for a group across all entries.
      if (display) overrides.try_emplace(*display, upper);
    }
  }
  return overrides;
}

void build_groups_and_rules(GenerationState& state, const GenerateOptions& options,
                            const json::Value& rules_document) {
  const std::vector<json::Value> listed = rule_list(rules_document);
  rules::RuleSplit split = rules::split_rules_against_defaults(listed);
  const std::vector<std::string> labels = rules::proxied_default_labels(rules_document);

  std::map<std::string, std::string> overrides;
  // Overrides are read only while remote rules are enabled, that is, while the disabled reason is
  // empty.
  if (remote_rule_disabled_reason().empty()) {
    overrides = label_policy_overrides(current_remote_rule_snapshot());
  }

  for (const std::string& label : labels) {
    const std::string display = rules::label_group_name(label);
    std::vector<std::string> members;
    // The override goes first so that it becomes the group's default, for example ["REJECT",
    // "PROXY", "DIRECT", then the nodes].
    if (auto it = overrides.find(display); it != overrides.end()) {
      log::info(kTarget, "[MihomoGenerator] label 组默认走向跟随 OSS 模板",
                {{"group", display}, {"default", it->second}});
      members.push_back(it->second);
    }
    members.push_back(state.main_target);
    // Prevents a second DIRECT when the override is itself DIRECT: the members become ["DIRECT",
    // "PROXY"].
    if (std::ranges::find(members, "DIRECT") == members.end()) members.emplace_back("DIRECT");
    state.groups.push_back(select_group_ending_in_nodes(display, members));
    // This label-to-group map lets the user rules below route to label groups.
    state.label_groups[label] = display;
  }

  const std::vector<json::OrderedValue> templates = rules::remote_snapshot_template_groups();
  if (!templates.empty()) {
    // Collects the names a template group must not take: existing groups, non-node proxy entries,
    // and pre-proxy node names when the pre-proxy listener is on.
    std::vector<std::string> taken;
    for (const json::OrderedValue& group : state.groups) taken.push_back(text_name(group));
    for (const json::OrderedValue& proxy : state.proxies) {
      std::string name = text_name(proxy);
      if (std::ranges::find(state.proxy_names, name) == state.proxy_names.end()) {
        taken.push_back(std::move(name));
      }
    }
    if (options.pre_proxy_port) {
      for (const node::StandardNode& node : options.pre_proxy_nodes) taken.push_back(node.name);
    }
    // Template groups are told about the exit chain only when a custom exit carries the traffic.
    const auto chain =
        state.main_target == "CUSTOM-EXIT" ? rules::ExitChain::InForce : rules::ExitChain::Off;
    rules::TemplateGroupsResult made = rules::instantiate_template_groups(
        templates, state.proxy_names, state.main_target, taken, chain);
    for (const json::OrderedValue& group : made.groups) {
      state.template_group_names.push_back(text_name(group));
    }
    std::vector<std::string> skipped;
    for (const rules::TemplateRejection& rejection : made.rejected) {
      skipped.push_back(fmt::format("{}({})", rejection.name,
                                    rules::template_reject_reason_text(rejection.reason)));
    }
    log::info(kTarget, fmt::format("[MihomoGenerator] OSS 模板策略组已实例化 kept={} skipped={}",
                                   state.template_group_names, skipped));
    // The groups are moved into state only after their names have been recorded, so they follow
    // the label groups.
    for (json::OrderedValue& group : made.groups) state.groups.push_back(std::move(group));
  }

  // GLOBAL comes after the label and template groups.
  state.groups.push_back(select_group_ending_in_nodes("GLOBAL", {state.main_target, "DIRECT"}));

  std::vector<std::string>& rules = state.rules;
  // Placed first, so every UDP flow goes DIRECT before any other rule can match.
  if (!options.proxy_udp) {
    rules.emplace_back("NETWORK,UDP,DIRECT");
    log::info(kTarget, "[MihomoGenerator] UDP 代理已关闭 → NETWORK,UDP,DIRECT");
  }
  // Only an enabled WireGuard exit whose server is an IP literal gets a bypass; a host name adds
  // no rule.
  if (const auto& exit = options.custom_exit; exit && exit->enabled &&
                                              exit->exit_type == exits::CustomExitType::WireGuard &&
                                              is_ip_address(exit->server)) {
    const bool v6 = exit->server.find(':') != std::string::npos;
    const std::string block = fmt::format("{}/{}", exit->server, v6 ? 128 : 32);
    rules.push_back(fmt::format("IP-CIDR{},{},DIRECT,no-resolve", v6 ? "6" : "", block));
    log::info(kTarget, fmt::format("[MihomoGenerator] WARP endpoint 旁路: {} → DIRECT", block));
  }
  for (const std::string& domain : options.direct_domains) {
    // Domains that direct_domain_usable rejects are skipped without a log.
    if (!direct_domain_usable(domain)) continue;
    rules.push_back(fmt::format("DOMAIN-SUFFIX,{},DIRECT", domain));
  }
  const UserRuleContext context{state.label_groups, state.main_target};
  for (const json::Value& rule : split.user_part) user_rules_to_mihomo(context, rules, rule);
  for (std::string_view domain : kIpEchoDomains) {
    rules.push_back(fmt::format("DOMAIN-SUFFIX,{},{}", domain, state.main_target));
  }
  // Remote rules are merged at this index later, between the IP-echo rules and the built-in part.
  state.rules_at = rules.size();
  for (const json::Value& rule : split.builtin_part) user_rules_to_mihomo(context, rules, rule);
  // The ad rule comes before the China rule sets, so ad domains are rejected even when they are
  // also listed as China domains.
  if (options.block_ads) rules.emplace_back("RULE-SET,geosite-category-ads-all,REJECT");
  rules.emplace_back("RULE-SET,geosite-cn,DIRECT");
  rules.emplace_back("RULE-SET,geoip-cn,DIRECT");
  rules.emplace_back("GEOIP,private,DIRECT,no-resolve");
  // MATCH is the last catch-all, and it sends everything left to the main target.
  rules.push_back(fmt::format("MATCH,{}", state.main_target));
  log::info(kTarget, fmt::format("[MihomoGenerator] 生成 {} 条规则", rules.size()));
}

}  // namespace quelt::config
