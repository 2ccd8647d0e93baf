#pragma once
// WireGuard entries of the engine's `proxies` list, from two sources:
// WireGuard subscription nodes (the node form, called from
// node_to_mihomo_proxy) and WireGuard custom exits (the exit form, placed as
// the last hop of the custom-exit and WARP chains). Both share the Base64
// check of the keys, the sorting of local interface addresses into "ip" and
// "ipv6", and the three-byte "reserved" rule.
//
// Pure functions apart from warning events (target "proxy_config::mihomo");
// thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exits/custom_exit.h"
#include "node/standard_node.h"
#include "platform/json.h"

namespace quelt::config {

// Adds the WireGuard keys of `node` (whose protocol is `wireguard`) to an
// entry that already holds "name", "server", "port" and "udp": "type",
// "private-key", "public-key", "ip"/"ipv6" (from the node's extra "ip" and
// "ipv6"), "preshared-key", "reserved", "mtu". On refusal returns the text
// and the entry is to be thrown away.
[[nodiscard]] std::expected<void, std::string> add_wireguard_node_keys(
    json::OrderedValue& entry, const node::StandardNode& node, const node::WireGuard& wireguard);

// The complete entry of a WireGuard custom exit, named `entry_name` (not the
// exit's own name), dialled through `dialer_proxy` when one is given. Keys in
// order: "name", "type", "server", "port", "private-key", "public-key",
// "ip", "ipv6", "reserved", "mtu" (1280 when unset), "udp",
// "persistent-keepalive", "dialer-proxy". A refusal must fail the
// generation.
[[nodiscard]] std::expected<json::OrderedValue, std::string> wireguard_exit_to_mihomo_proxy(
    std::string_view entry_name, const exits::CustomExit& exit,
    std::optional<std::string_view> dialer_proxy);

// "reserved" = [b0, b1, b2] when `reserved` holds exactly three bytes; no key
// and a warning naming `name` for any other length; nothing without a list.
void insert_wg_reserved(json::OrderedValue& entry,
                        const std::optional<std::vector<std::uint8_t>>& reserved,
                        std::string_view name);

}  // namespace quelt::config
