#pragma once
// The pre-proxy's configuration document and its nodes.
//
// The remote app settings hand the pre-proxy a JSON text: {"enabled",
// "forced", "nodes"}, all three required, each node in the engine's own key
// vocabulary ("skip-cert-verify", "client-fingerprint", "reality-opts").
// Reading is strict the way the settings writer expects: a repeated key is
// refused ("duplicate field `method`" also when "cipher" and "method" both
// appear: the two are one field), a missing required key is refused
// ("missing field `port`"), unknown keys are skipped, and one bad node fails
// the whole document.
//
// to_standard_node turns one node into the shared node model, named
// "PreProxy-{name}" (its tag in an engine configuration), or answers none
// with a WARN line for a protocol the pre-proxy cannot run.
//
// Plain data; pure functions apart from that WARN line.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/standard_node.h"
#include "platform/json.h"

namespace quelt::resilience {

struct RealityOpts {
  std::optional<std::string> public_key;  // "public-key"
  std::optional<std::string> short_id;    // "short-id"
  bool operator==(const RealityOpts&) const = default;
};

// One candidate node. Optional members are none when absent or null, which
// differs from false or empty.
struct PreProxyNode {
  std::string name;
  std::string type;  // protocol name, matched after lower-casing
  std::string server;
  std::uint16_t port = 0;
  std::optional<std::string> password;
  std::optional<std::string> uuid;
  std::optional<std::string> flow;
  std::optional<std::string> method;  // also read as "cipher"
  std::optional<std::string> network;  // "ws", "h2", "grpc"; anything else is TCP
  std::optional<bool> tls;
  std::optional<std::string> servername;  // also read as "sni"
  std::optional<bool> udp;
  std::optional<bool> skip_cert_verify;
  std::optional<std::string> client_fingerprint;
  std::optional<RealityOpts> reality_opts;
  bool operator==(const PreProxyNode&) const = default;
};

struct PreProxyConfig {
  bool enabled = false;
  std::vector<PreProxyNode> nodes;  // node_index of the manager selects one
  // Callers use the pre-proxy even while it is marked degraded.
  bool forced = false;
  bool operator==(const PreProxyConfig&) const = default;
};

// The whole document; only JSON white space may follow it. Errors read as
// the JSON reader writes them, with their position.
[[nodiscard]] std::expected<PreProxyConfig, json::JsonError> parse_pre_proxy_config(
    std::string_view text);

// The node in the shared model, or none (WARN "[PreProxy] 节点 {} 的协议 {}
// 不支持作前置代理，已跳过（…）") when its type is not one the pre-proxy runs:
// ss/shadowsocks, hy2/hysteria2, tuic, vless, vmess, trojan, anytls.
[[nodiscard]] std::optional<node::StandardNode> to_standard_node(const PreProxyNode& node);

}  // namespace quelt::resilience
