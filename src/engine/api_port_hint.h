#pragma once
// The process's fallback control API port: the port of the core's last
// engine start, used by every control API operation that is given no port
// of its own (port 0). 9091, mihomo's usual port, until a start sets it.
// Read and written from any thread without a lock (one atomic value).

#include <cstdint>

namespace quelt::engine {

// The control API port assumed while no engine start has named one.
inline constexpr std::uint16_t kDefaultApiPort = 9091;

[[nodiscard]] std::uint16_t api_port_hint();
void set_api_port_hint(std::uint16_t port);

}  // namespace quelt::engine
