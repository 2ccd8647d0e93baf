#pragma once
// Whether a process itself holds a listening TCP socket on a port, read
// from /proc. The port gate asks lsof for every owner of a port; when the
// engine is seen holding the port here, lsof's list would name it too and
// the port counts as the engine's without starting lsof.
//
// Blocking (reads /proc); thread-safe.

#include <cstdint>
#include <span>
#include <vector>

namespace quelt::engine {

// For each of `ports`: true when the listener a connection to
// 127.0.0.1:PORT reaches (IPv4 or IPv6, ownership/loopback_listener.h) is
// one of `pid`'s open descriptors, in this process's network namespace.
// False when that cannot be seen: no such socket, port 0, or the process's
// descriptors are not readable to us (another user's engine). Each port's
// lookup reads the socket tables up to its row.
[[nodiscard]] std::vector<bool> process_listens_on(std::uint32_t pid,
                                                   std::span<const std::uint16_t> ports);

}  // namespace quelt::engine
