#pragma once
// Outbounds of a sing-box configuration document (the elements of its
// "outbounds" array) turned into nodes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "node/standard_node.h"
#include "platform/json.h"

namespace quelt::subscription {

// Outbound types that route or select rather than proxy: never nodes.
inline constexpr std::array<std::string_view, 5> kBuiltinOutboundTypes = {
    "direct", "block", "dns", "selector", "urltest"};

// The outbounds that gave no node for a known reason, counted over a
// document.
struct SingBoxSkipCounts {
  std::uint32_t skipped_internal = 0;     // type in the built-in list
  std::uint32_t skipped_unsupported = 0;  // no "type" text, or a type not read
};

// The node of one outbound, or nothing. An outbound whose "type" is one of
// `builtin_types` adds 1 to skipped_internal; every other outbound that
// gives no node (no "type" text, a type this reader does not support, a
// missing "server" or unusable "server_port", an unknown transport type)
// adds 1 to skipped_unsupported, so the two counts and the nodes add up to
// the outbounds. Certificate checks are skipped only when "tls"."insecure"
// is true.
[[nodiscard]] std::optional<node::StandardNode> singbox_outbound_to_node(
    const json::Value& outbound, std::span<const std::string_view> builtin_types,
    SingBoxSkipCounts& counts);

}  // namespace quelt::subscription
