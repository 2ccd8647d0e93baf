#pragma once
// Local TCP port checks before something is bound: the first free port of a
// window (for the HTTP bridge and the standby engine's listeners), and
// whether one port is taken (before an engine start).
//
// Both answers only hold for the moment they were taken: whoever binds the
// port afterwards must still handle a failed bind.

#include <cstdint>
#include <optional>

namespace quelt::engine {

struct EngineTools;

// Most ports find_available_port tries.
inline constexpr std::uint32_t kPortSearchWindow = 100;

// The first port from `start` upwards (at most kPortSearchWindow ports,
// never past 65535) on which a TCP listener binds on 127.0.0.1; the listener
// is closed at once. DEBUG line on success, WARN line when none binds.
[[nodiscard]] std::optional<std::uint16_t> find_available_port(std::uint16_t start);

// True when the local TCP `port` is taken: a bind on 127.0.0.1, 0.0.0.0,
// [::1] and [::] (in that order; IPv6 skipped where the machine has none)
// meets EADDRINUSE. A bind that fails otherwise hands the decision to
// `lsof` (taken when it printed anything). Port 0 is free.
[[nodiscard]] bool port_probe(std::uint16_t port, const EngineTools& tools);

}  // namespace quelt::engine
