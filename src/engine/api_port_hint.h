#pragma once
// The process's fallback control API port, used by every control API
// operation that is given no port of its own (port 0): the port of our
// engine as last judged (core/lifecycle/our_engine_port.h) or started by
// this process. 0, none, until then: a port nobody judged may be another
// program's, and no request goes there. Read and written from any thread
// without a lock (one atomic value).

#include <cstdint>

namespace quelt::engine {

[[nodiscard]] std::uint16_t api_port_hint();
void set_api_port_hint(std::uint16_t port);

}  // namespace quelt::engine
