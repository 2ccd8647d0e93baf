#pragma once
// IP address texts as the generator's checks read them: whole-text parsing
// of IPv4 (dotted decimal, no leading zeros) and IPv6 addresses, socket
// addresses, and the standard text form of an address. Pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::config {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

// The whole text as an address; nothing for anything else (no trimming, no
// zone, no brackets).
[[nodiscard]] std::optional<Ipv4Bytes> parse_ipv4(std::string_view text);
[[nodiscard]] std::optional<Ipv6Bytes> parse_ipv6(std::string_view text);
[[nodiscard]] bool is_ip_address(std::string_view text);

// "a.b.c.d".
[[nodiscard]] std::string ipv4_text(const Ipv4Bytes& address);
// The RFC 5952 form: lower-case hex, the longest run (two groups or more,
// the first of equals) of zero groups as "::", an IPv4-mapped address as
// "::ffff:a.b.c.d".
[[nodiscard]] std::string ipv6_text(const Ipv6Bytes& address);

// "ipv4:port" or "[ipv6]:port" (an optional numeric "%scope" inside the
// brackets), the port a decimal number of at most 65535.
[[nodiscard]] bool is_socket_address(std::string_view text);

}  // namespace quelt::config
