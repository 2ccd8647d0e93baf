/*
 * Picks an engine's listening port: the preferred one when it is neither listed in `taken` nor
 * reported busy by the probe, otherwise the first usable port in a short window above it.
 */
#include "core/lifecycle/port_choice.h"

#include <algorithm>

namespace quelt {

std::uint16_t pick_free_port(std::uint16_t preferred, std::span<const std::uint16_t> taken,
                             const PortTakenProbe& port_taken) {
  if (preferred == 0) return 0;
  const auto usable = [&](std::uint32_t port) {
    const auto candidate = static_cast<std::uint16_t>(port);
    return std::ranges::find(taken, candidate) == taken.end() && !port_taken(candidate);
  };
  if (usable(preferred)) return preferred;
  // The counter is 32-bit so preferred + 1 cannot wrap; for example preferred 65530 scans only
  // 65531..65535, then falls back to 65530.
  for (std::uint32_t port = preferred + 1u;
       port <= std::min<std::uint32_t>(preferred + std::uint32_t{kPortSearchSpan}, 65535); ++port) {
    if (usable(port)) return static_cast<std::uint16_t>(port);
  }
  return preferred;
}

}  // namespace quelt
