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

// For each of `ports`: true when one of `pid`'s open descriptors is a TCP
// socket listening on it (IPv4 or IPv6) in this process's network
// namespace. False when that cannot be seen: no such socket, port 0, or the
// process's descriptors are not readable to us (another user's engine).
// The socket tables are read once for all ports: the kernel walks every
// TCP socket of the machine to print them.
[[nodiscard]] std::vector<bool> process_listens_on(std::uint32_t pid,
                                                   std::span<const std::uint16_t> ports);

}  // namespace quelt::engine
