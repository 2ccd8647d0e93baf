/*
 * Builds the engine's YAML document in one ordered pass over a GenerationState that collects
 * proxies, groups, rules, listeners and the full node entries. Nodes become proxy entries first,
 * then PROXY, the custom exit chain, the DNS section, the label, template and GLOBAL groups with
 * the rule list, rule providers and the pre-proxy listener; each later step reads what the earlier
 * ones left in the state. After the top-level keys are set, the operator's remote rules are
 * merged, and the document is written with the node entries and names put back in. The merge's
 * pruning result is kept process-wide for label_groups_pruned.
 */
#include "config/mihomo_generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "config/dns_section.h"
#include "config/document_yaml.h"
#include "config/exit_chain.h"
#include "config/generation_state.h"
#include "config/log_forms.h"
#include "config/geo_references.h"
#include "config/groups_and_rules.h"
#include "config/node_name_list.h"
#include "config/pre_proxy_section.h"
#include "config/proxy_entry.h"
#include "config/remote_merge_pass.h"
#include "foundation/process_slots.h"
#include "foundation/redact.h"
#include "platform/log.h"
#include "platform/yaml.h"
#include "rules/proxy_names.h"

namespace quelt::config {
namespace {

constexpr std::string_view kTarget = "proxy_config::mihomo";

// More than the document's top-level keys: the mapping must not grow once
// it holds the proxies, since growing it copies every member.
constexpr std::size_t kTopLevelKeys = 32;

// Written once per generation, after the remote merge; with generations running at once, whichever
// stores last is what label_groups_pruned reports.
std::atomic<bool> g_label_groups_pruned{false};

// Logs one summary line of the options. The DNS URL reaches the log only after redact_sensitive,
// and absent options print as "None".
void log_start(const GenerateOptions& options, std::size_t node_count) {
  const auto& exit = options.custom_exit;
  const auto& exit2 = options.custom_exit2;
  std::optional<std::string> run_mode;
  if (options.run_mode) run_mode = std::string(run_mode_text(*options.run_mode));
  std::optional<std::string> warp_mode;
  if (options.warp_mode) warp_mode = std::string(warp_mode_text(*options.warp_mode));
  std::optional<std::string> exit_text;
  if (exit) {
    exit_text = fmt::format("{}:{} type={} enabled={}", exit->server, exit->port,
                            exits::custom_exit_type_name(exit->exit_type), exit->enabled);
  }
  std::optional<std::string> exit2_text;
  if (exit2) {
    exit2_text = fmt::format("{}:{} type={}", exit2->server, exit2->port,
                             exits::custom_exit_type_name(exit2->exit_type));
  }
  std::optional<std::string> dns_url;
  if (options.dns_url) dns_url = redact_sensitive(*options.dns_url).str();
  log::info(kTarget,
            fmt::format("[MihomoGenerator] generate 开始 nodes={} mixed_port={} api_port={} "
                        "mode={} run_mode={} tun_pref={} block_ads={} proxy_udp={} "
                        "proxy_ipv6={} custom_exit={} custom_exit2={} warp_mode={} "
                        "pre_proxy_nodes={} dns_url={} selected_node={}",
                        node_count, optional_debug(options.mixed_port), optional_debug(options.api_port),
                        proxy_mode_text(options.mode), optional_debug(run_mode), options.tun_pref,
                        options.block_ads, options.proxy_udp, options.proxy_ipv6, optional_debug(exit_text),
                        optional_debug(exit2_text), optional_debug(warp_mode), options.pre_proxy_nodes.size(),
                        optional_debug(dns_url), optional_debug(options.selected_node)));
}

// The caller passes true only when the DNS section's enhanced-mode is "redir-host", so
// force-dns-mapping is never written otherwise.
json::OrderedValue sniffer(bool force_dns_mapping) {
  json::OrderedValue sniff = json::OrderedValue::object();
  sniff["QUIC"] = {{"ports", {443}}};
  sniff["TLS"] = {{"ports", {443, 8443}}};
  json::OrderedValue http_ports = json::OrderedValue::array();
  http_ports.push_back(80);
  // The HTTP port list mixes a single port number with a range given as text.
  http_ports.push_back("8080-8880");
  sniff["HTTP"] = {{"ports", http_ports}, {"override-destination", true}};
  json::OrderedValue out = json::OrderedValue::object();
  out["enable"] = true;
  out["override-destination"] = true;
  out["parse-pure-ip"] = true;
  out["sniff"] = std::move(sniff);
  out["force-domain"] = {"+.netflix.com", "+.nflxvideo.net", "+.youtube.com", "+.googlevideo.com"};
  out["skip-domain"] = {"Mijia Cloud", "dlg.io.mi.com", "+.oray.com", "+.sunlogin.net",
                        "+.push.apple.com"};
  if (force_dns_mapping) out["force-dns-mapping"] = true;
  return out;
}

// Automatic interface detection is turned off when a default-route interface was found, because
// the caller then writes that interface as interface-name.
json::OrderedValue tun_block(bool interface_found) {
  json::OrderedValue tun = json::OrderedValue::object();
  tun["enable"] = true;
  tun["device"] = "quelt_tun";
  tun["stack"] = "mixed";
  tun["auto-route"] = true;
  tun["auto-detect-interface"] = !interface_found;
  tun["dns-hijack"] = {"any:53"};
  return tun;
}

}  // namespace

bool label_groups_pruned() { return g_label_groups_pruned.load(); }

std::expected<std::string, ConfigError> generate_mihomo_config(
    std::span<const node::StandardNode> input_nodes, const GenerateOptions& options,
    const GeneratorHost& host) {
  GenerationState state;
  state.nodes = input_nodes;
  // Holds one name per input node at the same index; where it differs from the node's own name,
  // the node is renamed below.
  state.node_names = rules::unique_proxy_names(input_nodes);
  const auto started = std::chrono::steady_clock::now();
  const std::string geox_base = prepare_geodata(options.data_dir);
  log_start(options, state.nodes.size());
  const bool tun = tun_enabled(options);
  log::info(kTarget, fmt::format("[MihomoGenerator] tun_enabled={}, mixed_port={}, api_port={}",
                                 tun, effective_mixed_port(options), effective_api_port(options)));

  std::uint32_t skipped = 0;
  const std::optional<std::string_view> dialer = node_dialer_proxy(options);
  // Reserved for every input node up front, so that appending never reallocates and copies entries
  // already added.
  state.proxies.get_ref<json::OrderedValue::array_t&>().reserve(state.nodes.size());
  state.proxy_names.reserve(state.nodes.size());
  for (std::size_t i = 0; i < state.nodes.size(); ++i) {
    // Only a renamed node is copied, to carry its new name.
    std::optional<node::StandardNode> renamed;
    if (state.nodes[i].name != state.node_names[i]) {
      renamed = state.nodes[i];
      renamed->name = state.node_names[i];
    }
    const node::StandardNode& node = renamed ? *renamed : state.nodes[i];
    auto entry = node_to_mihomo_proxy(node);
    if (!entry) {
      ++skipped;
      log::warn(kTarget, fmt::format("[MihomoGenerator] 跳过节点 name={} protocol={} "
                                     "server={}:{} 原因={}",
                                     node.name, protocol_log_name(node.protocol), node.server,
                                     node.port, entry.error()));
      continue;
    }
    // When node_dialer_proxy yields a name, every accepted node is chained through it.
    if (dialer) (*entry)["dialer-proxy"] = *dialer;
    // state.proxies receives only a name stub; the full entry goes to state.node_entries, which
    // write_document puts in place when writing, and proxy_names keeps the accepted names in
    // acceptance order.
    state.proxies.push_back({{"name", node.name}});
    write_list_item(std::move(*entry), state.node_entries);
    state.proxy_names.push_back(node.name);
  }
  if (skipped > 0) {
    log::warn(kTarget, fmt::format("[MihomoGenerator] 共跳过 {} / {} 节点（参见上方逐条 warn）",
                                   skipped, state.nodes.size()));
  }
  // Refused only when nothing could carry traffic. For example, three input nodes all skipped but
  // with a custom exit set still go on.
  if (state.proxies.empty() && !options.custom_exit && options.pre_proxy_nodes.empty()) {
    log::error(kTarget,
               fmt::format("[MihomoGenerator] generate 失败: 0 个有效节点 (输入 {}, 跳过 {})",
                           state.nodes.size(), skipped));
    return std::unexpected(ConfigError::generation("没有有效的代理节点"));
  }

  // The default node leads the group and is not listed again (node names
  // are unique).
  std::optional<std::size_t> default_at;
  // The selected node is looked up among accepted names after renaming; if it is absent, index 0
  // is used, and with no accepted node at all PROXY falls back to "DIRECT".
  if (options.selected_node) {
    const auto found = std::ranges::find(state.proxy_names, *options.selected_node);
    if (found != state.proxy_names.end()) {
      default_at = static_cast<std::size_t>(found - state.proxy_names.begin());
    }
  }
  if (!default_at && !state.proxy_names.empty()) default_at = 0;
  const std::string default_node = default_at ? state.proxy_names[*default_at] : "DIRECT";
  log::info(kTarget, fmt::format("[MihomoGenerator] 生成配置: {} 个节点, default={}",
                                 state.proxy_names.size(), default_node));
  state.groups.push_back(select_group_ending_in_nodes("PROXY", {default_node}, default_at));

  if (options.custom_exit) {
    // Must come before build_groups_and_rules, which expects the exit groups already in
    // state.groups.
    auto added = add_custom_exit(state, options);
    if (!added) return std::unexpected(ConfigError::generation(std::move(added.error())));
  }

  DnsSectionResult dns = build_mihomo_dns(dns_inputs_from(options));
  complete_fake_ip_filter(dns.section, options.direct_domains);
  // Both adjustments take the user's direct domains; they run on the DNS section before it moves
  // into the document.
  pin_direct_domains(dns.section, options.direct_domains);

  build_groups_and_rules(state, options, load_rules_document(options.data_dir));
  json::OrderedValue providers = rule_providers(rule_file_prefix(options.data_dir));

  // Runs after the groups and rules so that add_pre_proxy can reserve the template group names and
  // append its PreProxy-Auto group last.
  if (options.pre_proxy_port) {
    auto added = add_pre_proxy(state, options.pre_proxy_nodes, *options.pre_proxy_port);
    if (!added) return std::unexpected(ConfigError::generation(std::move(added.error())));
  }

  json::OrderedValue doc = json::OrderedValue::object();
  doc.get_ref<json::OrderedValue::object_t&>().reserve(kTopLevelKeys);
  doc["mixed-port"] = effective_mixed_port(options);
  doc["allow-lan"] = options.allow_lan;
  // A LAN-open engine binds every interface; otherwise only loopback.
  doc["bind-address"] = options.allow_lan ? "*" : "127.0.0.1";
  doc["mode"] = proxy_mode_text(options.mode);
  doc["log-level"] = engine_log_level_text(options.log_level);
  doc["ipv6"] = options.proxy_ipv6;
  doc["unified-delay"] = true;
  doc["external-controller"] = fmt::format("127.0.0.1:{}", effective_api_port(options));
  if (options.secret) doc["secret"] = *options.secret;
  doc["geodata-mode"] = false;
  doc["geo-auto-update"] = false;
  doc["geox-url"] = geox_url(geox_base);
  doc["dns"] = std::move(dns.section);
  doc["proxies"] = std::move(state.proxies);
  doc["proxy-groups"] = std::move(state.groups);
  doc["rule-providers"] = std::move(providers);
  doc["rules"] = state.rules;
  if (!state.listeners.empty()) doc["listeners"] = std::move(state.listeners);
  if (dns.hosts) {
    log::info(kTarget, fmt::format("[MihomoGenerator] 写入根级 hosts {} 条", dns.hosts->size()));
    json::OrderedValue hosts = json::OrderedValue::object();
    for (const auto& [name, address] : *dns.hosts) hosts[name] = address;
    doc["hosts"] = std::move(hosts);
  }
  if (dns.store_fake_ip) doc["profile"] = {{"store-fake-ip", true}};
  if (options.run_mode) {
    const RunMode mode = *options.run_mode;
    // The TUN run modes get no redir-port. The others get the configured port or 7892, and only
    // FakeIp also gets tproxy-port, defaulting to 7895.
    if (mode != RunMode::RedirHostTun && mode != RunMode::FakeIpTun) {
      doc["redir-port"] = options.redir_port.value_or(7892);
    }
    if (mode == RunMode::FakeIp) doc["tproxy-port"] = options.tproxy_port.value_or(7895);
    doc["find-process-mode"] = "off";
  }
  // The DNS listen address is set only when the DNS section came out as a mapping.
  if (options.dns_listen_port && doc["dns"].is_object()) {
    doc["dns"]["listen"] = fmt::format("0.0.0.0:{}", *options.dns_listen_port);
  }
  if (tun) {
    log::info(kTarget, "[MihomoGenerator] ✅ 添加 TUN 配置");
    // The route table path comes from the host record, so tests can give a table of their own.
    const std::optional<std::string> interface = default_route_interface(host.route_table);
    if (interface) {
      log::info(kTarget, fmt::format("[MihomoGenerator] 绑定 DIRECT 出口网卡: {}", *interface));
      doc["interface-name"] = *interface;
    }
    doc["tun"] = tun_block(interface.has_value());
  }
  const json::OrderedValue& dns_value = doc["dns"];
  // Every step is checked so that a DNS section without enhanced-mode, or with a non-text value
  // there, simply counts as not redir-host.
  const bool redir_host = dns_value.is_object() && dns_value.contains("enhanced-mode") &&
                          dns_value["enhanced-mode"].is_string() &&
                          dns_value["enhanced-mode"] == "redir-host";
  doc["sniffer"] = sniffer(redir_host);

  std::vector<std::string> label_names;
  // The merge receives label groups by display name, together with the rule positions, template
  // group names and proxy names it needs for pruning.
  for (const auto& [label, display] : state.label_groups) label_names.push_back(display);
  const RemoteMergeInput merge_input{state.rules_at, options.block_ads, label_names,
                                     state.template_group_names, state.proxy_names};
  bool pruned = false;
  (void)merge_remote_rules_into(doc, current_remote_rule_snapshot(), remote_rule_disabled_reason(),
                                merge_input, pruned);
  g_label_groups_pruned.store(pruned);

  auto yaml = write_document(std::move(doc), &state.node_entries, state.proxy_names);
  if (!yaml) return std::unexpected(ConfigError::serialization(yaml.error().text()));
  // Output that is not valid UTF-8 is refused as a serialization error rather than handed back.
  if (!json::is_utf8(*yaml)) {
    return std::unexpected(ConfigError::serialization("YAML 输出不是合法 UTF-8"));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  log::info(kTarget, fmt::format("[MihomoGenerator] generate 完成 yaml_bytes={}b 耗时={}ms",
                                 yaml->size(), elapsed.count()));
  // Called with the finished YAML, after writing and only on success.
  release_geosite_if_used(*yaml, options.data_dir);
  return std::move(*yaml);
}

}  // namespace quelt::config
