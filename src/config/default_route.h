#pragma once
// The interface of the IPv4 default route, to which TUN mode binds the
// engine's DIRECT traffic so that it never loops through a TUN device.
//
// Reads one kernel file; holds no state; thread-safe; logs nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::config {

inline constexpr std::string_view kProcNetRoute = "/proc/net/route";

// The interface of the up default route (destination and mask 00000000)
// with the lowest metric, the first of equals, as the table writes it.
// Loopback ("lo"), "meta", the engine's own "quelt_tun" and names beginning
// with "tun" or "utun" (ASCII case ignored) are never chosen. Nothing when
// the table cannot be read or has no such route; the engine then detects
// the interface itself.
[[nodiscard]] std::optional<std::string> default_route_interface(
    const std::filesystem::path& route_table = std::filesystem::path(kProcNetRoute));

// The same choice over the text of a routing table in /proc/net/route form.
[[nodiscard]] std::optional<std::string> default_route_interface_in(std::string_view table);

}  // namespace quelt::config
