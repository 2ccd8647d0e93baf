/*
 * Adds a user's custom exit to the generation state. An HTTP or SOCKS5 exit becomes one proxy
 * entry; a WireGuard exit becomes one or two entries, chained according to the effective WARP
 * mode. Either way, a CUSTOM-EXIT select group naming the last hop is appended. For WireGuard, a
 * PROXY-UDP group of accepted native-UDP nodes may be added first, so the tunnel can be dialed
 * over them. add_custom_exit then sets the state's main target, and node_dialer_proxy tells the
 * node entries whether they must dial through the exit.
 */
#include "config/exit_chain.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "config/log_forms.h"
#include "config/wireguard_entry.h"
#include "platform/log.h"

namespace quelt::config {
namespace {

constexpr std::string_view kTarget = "proxy_config::mihomo";
constexpr std::string_view kExitNode = "CUSTOM-EXIT-NODE";
constexpr std::string_view kExitNode2 = "CUSTOM-EXIT-NODE-2";

// Hysteria2, TUIC and WireGuard carry UDP themselves; no other protocol counts toward the
// PROXY-UDP group.
bool native_udp(const node::Protocol& protocol) {
  return std::holds_alternative<node::Hysteria2>(protocol) ||
         std::holds_alternative<node::TUIC>(protocol) ||
         std::holds_alternative<node::WireGuard>(protocol);
}

std::string shown_dialer(std::optional<std::string_view> dialer) {
  // Renders an optional dialer for the logs as Some("PROXY-UDP") or None.
  return dialer ? fmt::format("Some(\"{}\")", *dialer) : std::string("None");
}

json::OrderedValue http_socks_entry(const exits::CustomExit& exit, bool has_nodes) {
  json::OrderedValue entry = json::OrderedValue::object();
  entry["name"] = kExitNode;
  // Any exit type other than HTTP that reaches here is written as socks5.
  entry["type"] = exit.exit_type == exits::CustomExitType::Http ? "http" : "socks5";
  entry["server"] = exit.server;
  entry["port"] = exit.port;
  // The exit is dialed through the PROXY group only when nodes exist; with none it connects
  // directly.
  if (has_nodes) entry["dialer-proxy"] = "PROXY";
  if (exit.username) entry["username"] = *exit.username;
  if (exit.password) entry["password"] = *exit.password;
  return entry;
}

// Appends the WireGuard exits of the chain; returns the last hop.
std::expected<std::string_view, std::string> add_wireguard_exit(GenerationState& state,
                                                                const GenerateOptions& options) {
  // Dereferenced unchecked: this and add_custom_exit must only be called when options.custom_exit
  // is set.
  const exits::CustomExit& exit = *options.custom_exit;
  log::warn(kTarget,
            fmt::format("[MihomoGenerator] 🔬 WG 输入: server={}, port={}, priv_key_len={}, "
                        "peer_pub_len={}, local_addr={}, reserved={}, mtu={}",
                        exit.server, exit.port, exit.private_key ? exit.private_key->size() : 0,
                        exit.peer_public_key ? exit.peer_public_key->size() : 0,
                        optional_debug(exit.local_address), optional_debug(exit.reserved), optional_debug(exit.mtu)));

  // Only accepted nodes: a member without a proxy of its name would make
  // the engine refuse the whole document.
  std::vector<std::string> udp_members;
  // node_names is indexed in step with nodes, and a name counts only if it is also in proxy_names.
  for (std::size_t i = 0; i < state.nodes.size(); ++i) {
    const std::string& name = state.node_names[i];
    if (native_udp(state.nodes[i].protocol) &&
        std::ranges::find(state.proxy_names, name) != state.proxy_names.end()) {
      udp_members.push_back(name);
    }
  }
  const bool has_udp_group = !udp_members.empty();
  if (!has_udp_group) {
    log::error(kTarget,
               "[MihomoGenerator] ❌ WARP 无法工作：订阅里没有任何原生 UDP/QUIC "
               "节点（hysteria2/tuic/wireguard/hysteria），anytls/vmess/ss/trojan 的 UoT "
               "封装会让 WG 握手包被 Cloudflare 丢。请切到含原生 UDP 节点的订阅。");
  } else {
    log::info(kTarget,
              fmt::format("[MihomoGenerator] ✓ 生成 PROXY-UDP 专用子组（WARP dialer 用）: {}",
                          udp_members));
    state.groups.push_back(select_group("PROXY-UDP", udp_members));
  }
  // Without native-UDP nodes the tunnel still dials through PROXY, which the error above warns
  // cannot carry the handshake. With no nodes at all, dialer stays empty and the WireGuard entry
  // connects directly.
  const std::string_view warp_dialer = has_udp_group ? "PROXY-UDP" : "PROXY";
  std::optional<std::string_view> dialer;
  if (!state.nodes.empty()) dialer = warp_dialer;

  // The chosen node is the selected one, else the first name. The loop only logs it and changes
  // nothing, and it logs nothing when no node matches.
  const std::string chosen = options.selected_node.value_or(
      state.node_names.empty() ? std::string() : state.node_names.front());
  for (std::size_t i = 0; i < state.nodes.size(); ++i) {
    if (state.node_names[i] != chosen) continue;
    log::info(kTarget,
              fmt::format("[MihomoGenerator] 用户 UI PROXY 选中节点 '{}' ({}), WARP "
                          "dialer 走 '{}'（独立于 PROXY）",
                          chosen, protocol_log_name(state.nodes[i].protocol), warp_dialer));
    break;
  }

  std::string_view last_hop = kExitNode;
  switch (effective_warp_mode(options)) {
    case WarpMode::WarpOverProxy: {
      auto entry = wireguard_exit_to_mihomo_proxy(kExitNode, exit, dialer);
      // On this or any later error return, the PROXY-UDP group may already have been appended to
      // state.groups.
      if (!entry) return std::unexpected(std::move(entry.error()));
      if (entry->is_object()) {
        // The log gets a masked copy, so the key never appears there while the entry itself keeps
        // it.
        json::OrderedValue dump = *entry;
        if (dump.contains("private-key")) dump["private-key"] = "***";
        log::warn(kTarget, fmt::format("[MihomoGenerator] 🔬 WG proxy {} 完整配置: {}",
                                       "WarpOverProxy", json::dump(dump)));
      }
      state.proxies.push_back(std::move(*entry));
      log::warn(kTarget, fmt::format("[MihomoGenerator] WarpOverProxy: {}:{}, dialer={}",
                                     exit.server, exit.port, shown_dialer(dialer)));
      break;
    }
    // The tunnel entry gets no dialer here because the nodes dial through it, not the other way
    // round.
    case WarpMode::ProxyOverWarp: {
      auto entry = wireguard_exit_to_mihomo_proxy(kExitNode, exit, std::nullopt);
      if (!entry) return std::unexpected(std::move(entry.error()));
      // The node entries already name it (node_dialer_proxy).
      state.proxies.push_back(std::move(*entry));
      log::warn(kTarget, fmt::format("[MihomoGenerator] ProxyOverWarp: WireGuard 直连, {} 个节点加 "
                                     "dialer-proxy={}",
                                     state.proxy_names.size(), kExitNode));
      break;
    }
    case WarpMode::WarpInWarp: {
      auto entry = wireguard_exit_to_mihomo_proxy(kExitNode, exit, dialer);
      if (!entry) return std::unexpected(std::move(entry.error()));
      state.proxies.push_back(std::move(*entry));
      if (options.custom_exit2) {
        // The second account dials through the first, so traffic goes through CUSTOM-EXIT-NODE,
        // then CUSTOM-EXIT-NODE-2, which becomes the last hop.
        auto second = wireguard_exit_to_mihomo_proxy(kExitNode2, *options.custom_exit2, kExitNode);
        if (!second) return std::unexpected(std::move(second.error()));
        state.proxies.push_back(std::move(*second));
        last_hop = kExitNode2;
        log::warn(kTarget,
                  fmt::format("[MihomoGenerator] WarpInWarp: 内层 dialer={}, 外层 dialer={}",
                              shown_dialer(dialer), kExitNode));
      } else {
        log::warn(kTarget, "[MihomoGenerator] WarpInWarp: 缺少第二帐户，降级为 WarpOverProxy");
      }
      break;
    }
  }
  return last_hop;
}

}  // namespace

std::string_view protocol_log_name(const node::Protocol& protocol) {
  // The names must follow the order of node::Protocol's alternatives, since lookup is by variant
  // index. For example, index 5 gives hysteria2. The static_assert checks only the count.
  static constexpr std::array<std::string_view, 10> kNames = {
      "vmess",     "vless", "shadowsocks", "ssr",     "trojan",
      "hysteria2", "tuic",  "wireguard",   "unknown", "anytls"};
  static_assert(std::variant_size_v<node::Protocol> == kNames.size());
  return kNames[protocol.index()];
}

std::optional<std::string_view> node_dialer_proxy(const GenerateOptions& options) {
  // Only a WireGuard exit in ProxyOverWarp mode gives the nodes a dialer; no exit, or any other
  // type or mode, gives none.
  const bool carried = options.custom_exit &&
                       options.custom_exit->exit_type == exits::CustomExitType::WireGuard &&
                       effective_warp_mode(options) == WarpMode::ProxyOverWarp;
  if (!carried) return std::nullopt;
  return kExitNode;
}

std::expected<void, std::string> add_custom_exit(GenerationState& state,
                                                 const GenerateOptions& options) {
  const exits::CustomExit& exit = *options.custom_exit;
  std::string_view last_hop = kExitNode;
  if (exit.exit_type == exits::CustomExitType::WireGuard) {
    auto hop = add_wireguard_exit(state, options);
    if (!hop) return std::unexpected(std::move(hop.error()));
    last_hop = *hop;
  } else {
    state.proxies.push_back(http_socks_entry(exit, !state.nodes.empty()));
  }
  // The group holds the single last hop: CUSTOM-EXIT-NODE, or CUSTOM-EXIT-NODE-2 when WarpInWarp
  // has a second account.
  state.groups.push_back(select_group("CUSTOM-EXIT", {std::string(last_hop)}));
  const WarpMode mode = effective_warp_mode(options);
  log::info(kTarget, fmt::format("[MihomoGenerator] 自定义出口: type={}, mode={}, exit_proxy={}",
                                 exits::custom_exit_type_name(exit.exit_type), warp_mode_text(mode),
                                 last_hop));
  // In ProxyOverWarp with accepted nodes, the nodes already reach the tunnel through their
  // dialer-proxy, so the main target stays PROXY. Every other case routes traffic to the
  // CUSTOM-EXIT group.
  const bool nodes_through_warp = exit.exit_type == exits::CustomExitType::WireGuard &&
                                  mode == WarpMode::ProxyOverWarp && !state.proxy_names.empty();
  state.main_target = nodes_through_warp ? "PROXY" : "CUSTOM-EXIT";
  return {};
}

}  // namespace quelt::config
