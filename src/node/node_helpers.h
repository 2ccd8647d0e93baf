#pragma once
// Small pure helpers of the node model shared by several subsystems.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::node {

// An optional VLESS "encryption" value as the engines mean it: absent, blank
// (Unicode White_Space only) and "none" in any letter case all mean no
// encryption; anything else is the trimmed text.
[[nodiscard]] std::optional<std::string> normalize_none(const std::optional<std::string>& value);

// The short protocol label shown to the user: "?" for the empty name, the
// table's label for a known name in any ASCII letter case ("hy2" -> "HY2",
// "socks5" -> "SOCKS"), else the name upper-cased (nothing trimmed).
[[nodiscard]] std::string protocol_badge(std::string_view protocol_name);

// Whether a node's endpoint cannot be connected and only carries
// information: port 0, a blank server, or a loopback or unspecified address
// written exactly as "::", "::1", "0.0.0.0", "127.0.0.1" or "localhost" (in
// any ASCII letter case, white space around it ignored).
[[nodiscard]] bool is_info_node_endpoint(std::string_view server, std::uint16_t port);

}  // namespace quelt::node
