#pragma once
// A custom exit in the engine document: the exit proxy "CUSTOM-EXIT-NODE"
// (and "CUSTOM-EXIT-NODE-2" for a second WARP hop), the "PROXY-UDP" group
// of native-UDP nodes through which a WARP peer is dialled, and the
// "CUSTOM-EXIT" group that the main target then names.
//
// A WireGuard exit is chained by the WARP mode: reached through the nodes
// (WarpOverProxy), carrying the nodes (ProxyOverWarp), or a second WARP
// account behind the first (WarpInWarp).
//
// Logs under "proxy_config::mihomo".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/generation_state.h"
#include "config/generator_inputs.h"
#include "node/standard_node.h"

namespace quelt::config {

// "vmess", "vless", "shadowsocks", "ssr", "trojan", "hysteria2", "tuic",
// "wireguard", "unknown" (shadowtls), "anytls".
[[nodiscard]] std::string_view protocol_log_name(const node::Protocol& protocol);

// The proxy every node entry dials through: "CUSTOM-EXIT-NODE" when a
// WireGuard exit carries the nodes (ProxyOverWarp), else none.
[[nodiscard]] std::optional<std::string_view> node_dialer_proxy(const GenerateOptions& options);

// Adds the exit entries and groups for `options.custom_exit` (which must be
// set) and sets `state.main_target`. Fails with the WireGuard builder's
// reason when an exit entry cannot be built.
[[nodiscard]] std::expected<void, std::string> add_custom_exit(GenerationState& state,
                                                               const GenerateOptions& options);

}  // namespace quelt::config
