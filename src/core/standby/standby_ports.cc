/*
 * Picks the standby engine's mixed and API ports by repeated calls to a free-port search.
 * first_acceptable walks upward through the search's answers, skipping refused ports;
 * choose_standby_ports finds the mixed port first, because the API port must avoid it and the two
 * ports derived from it.
 */
#include "core/standby/standby_ports.h"

#include <algorithm>
#include <array>
#include <limits>

namespace quelt {
namespace {

constexpr std::uint32_t kMaxPort = std::numeric_limits<std::uint16_t>::max();

// The first port from `start` that find_free offers and `refused` does not
// refuse; each refused port restarts the search just above it.
template <class Refused>
std::optional<std::uint16_t> first_acceptable(const FreePortSearch& find_free, std::uint32_t start,
                                              Refused refused) {
  // start is 32-bit so that 65535 + 1 ends the loop instead of wrapping to 0.
  while (start <= kMaxPort) {
    const std::optional<std::uint16_t> port = find_free(static_cast<std::uint16_t>(start));
    if (!port) return std::nullopt;
    if (!refused(*port)) return port;
    // Example: from 2080 the search offers 2090, which is refused, so the search restarts at 2091,
    // also refused, and then at 2092.
    start = std::uint32_t{*port} + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<StandbyPorts> choose_standby_ports(const FreePortSearch& find_free) {
  constexpr std::array<std::uint16_t, 4> kFormalPorts{2090, 2091, 9091, 9092};
  const auto mixed = first_acceptable(find_free, kStandbyMixedPortStart, [&](std::uint16_t port) {
    return std::ranges::find(kFormalPorts, port) != kFormalPorts.end();
  });
  if (!mixed) return std::nullopt;
  // Kept 32-bit so a mixed port near 65535 gives values no 16-bit port equals, instead of wrapping
  // to low ports.
  const std::uint32_t derived_a = std::uint32_t{*mixed} + 10;
  const std::uint32_t derived_b = std::uint32_t{*mixed} + 11;
  const auto api = first_acceptable(find_free, kStandbyApiPortStart, [&](std::uint16_t port) {
    // Example: mixed 9085 derives 9095 and 9096; with 9092 to 9094 busy, 9095 and 9096 are refused
    // in turn and 9097 is taken.
    return port == *mixed || port == derived_a || port == derived_b;
  });
  if (!api) return std::nullopt;
  return StandbyPorts{*mixed, *api};
}

}  // namespace quelt
