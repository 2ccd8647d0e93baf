#pragma once
// The local ports of a standby test engine: the mixed listener from 2080,
// the control API from 9092, kept clear of the ports a formal connection
// uses (2090, 2091, 9091, 9092 for the mixed listener) and of the ports the
// engine derives from its mixed port (+10, +11).

#include <cstdint>
#include <optional>

#include "core/standby/standby_options.h"

namespace quelt {

struct StandbyPorts {
  std::uint16_t mixed = 0;
  std::uint16_t api = 0;
  bool operator==(const StandbyPorts&) const = default;
};

inline constexpr std::uint16_t kStandbyMixedPortStart = 2080;
inline constexpr std::uint16_t kStandbyApiPortStart = 9092;

// The two ports, or none when a search finds no port (or would pass 65535).
[[nodiscard]] std::optional<StandbyPorts> choose_standby_ports(const FreePortSearch& find_free);

}  // namespace quelt
