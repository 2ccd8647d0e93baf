#pragma once
// One subscription node as one entry of the engine's `proxies` list.
//
// This is where the node model meets mihomo's proxy vocabulary: every node
// field gets its mihomo key, values mihomo would not load are repaired (with
// a warning) or make the node refused, protocols that only work over TLS get
// TLS even when the subscription said otherwise, and a fixed set of extra
// keys left by the subscription readers is passed through.
//
// Entries are built with keys in insertion order: "name", "server", "port",
// "udp", then "type" and the protocol keys, the transport keys, the TLS keys
// and the passed-through keys.
//
// Pure functions apart from log events (target "proxy_config::mihomo"; the
// TLS policy notes "proxy_config::tls_policy"); thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "node/standard_node.h"
#include "platform/json.h"

namespace quelt::config {

// The node as a proxy entry, or the refusal text (Chinese, naming the node)
// when mihomo could not load it. A refusal is not a generation failure: the
// caller leaves the node out and logs the text.
[[nodiscard]] std::expected<json::OrderedValue, std::string> node_to_mihomo_proxy(
    const node::StandardNode& node);

// For the Shadowsocks 2022 methods ("2022-blake3-…"): true when every
// ':'-separated piece of the password is padded standard Base64 of exactly
// the method's key length (16 bytes for aes-128, else 32). Other methods
// always pass.
[[nodiscard]] bool check_ss2022_psk(std::string_view method, std::string_view password);

// The complaint about a Shadowsocks plugin's options, or nothing when mihomo
// can load them. `options` is borrowed; null means no options object.
//   "plugin={} 但 plugin-opts 为空"   no options or an empty object
//   "plugin={} 的 plugin-opts 不完整"  obfs, v2ray-plugin, shadow-tls or
//                                      restls without their required keys
[[nodiscard]] std::optional<std::string> check_plugin_opts(std::string_view plugin,
                                                           const json::Value* options);

// Whether a port-hopping list ("*", "443", "1000-2000,3000", …) is one
// mihomo reads: at most 28 '/'- or ','-separated segments, each a number or
// a range of two, numbers decimal (optional '+', brackets and spaces around
// them tolerated) and within 64 bits. Bounds are not checked against 65535.
[[nodiscard]] bool check_port_list(std::string_view text);

}  // namespace quelt::config
