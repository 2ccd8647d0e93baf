#pragma once
// The client id of a WARP registration answer, turned into the three
// reserved bytes that every WireGuard handshake with WARP carries.

#include <array>
#include <cstdint>
#include <string_view>

namespace quelt::exits {

// Standard Base64 (canonical padding) that decodes to exactly three bytes
// gives those bytes. Otherwise, after every leading "0x" is removed, a
// hexadecimal number up to 0xFFFFFFFF (an optional leading "+") gives its
// low 24 bits, most significant byte first. Anything else, the empty text
// included, gives 0, 0, 0 with a warning (target "proxy_config::warp"),
// which WARP most likely refuses at the handshake. Never fails.
[[nodiscard]] std::array<std::uint8_t, 3> parse_client_id(std::string_view client_id);

}  // namespace quelt::exits
