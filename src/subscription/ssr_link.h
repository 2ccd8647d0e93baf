#pragma once
// ShadowsocksR share links: "ssr://" followed by Base64 of
// host:port:protocol:method:obfs:base64(password), optionally followed by
// "/?" and a query whose "obfsparam", "protoparam", "remarks" and "group"
// values are Base64 as well.

#include <optional>
#include <string_view>

#include "node/standard_node.h"

namespace quelt::subscription {

// The node of one "ssr://" line. The six fields are taken from the end, so
// an IPv6 host with colons survives. Nothing when the body is not Base64
// (silently), when fewer than six fields are present, or when the host is
// empty or the port is 0 or unreadable (both with a WARN line). TLS is off.
[[nodiscard]] std::optional<node::StandardNode> parse_ssr_link(std::string_view line);

}  // namespace quelt::subscription
