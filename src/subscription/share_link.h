#pragma once
// Share links ("vmess://...", "ss://...", ...): which schemes a
// subscription line may start with, and the dispatch of one line to the
// reader of its scheme.

#include <optional>
#include <string_view>

#include "node/standard_node.h"

namespace quelt::subscription {

// True when the text starts (byte for byte, case-sensitively) with one of
// "ss://", "ssr://", "shadowsocks://", "vmess://", "vless://", "trojan://",
// "hysteria2://", "hy2://", "tuic://", "anytls://", "wireguard://", "wg://"
// or "shadowtls://". A known scheme is not necessarily a readable one: the
// WireGuard and ShadowTLS schemes are refused by parse_share_link.
[[nodiscard]] bool has_known_scheme(std::string_view text);

// The node of one trimmed share-link line, from the reader of its scheme
// ("shadowsocks://" is read as "ss://", "hy2://" as "hysteria2://"). Nothing
// for a line the reader refuses (the reader logs why), for the WireGuard and
// ShadowTLS schemes and for an unknown scheme (each with a WARN line).
[[nodiscard]] std::optional<node::StandardNode> parse_share_link(std::string_view line);

}  // namespace quelt::subscription
