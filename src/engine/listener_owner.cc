/*
 * Tells, port by port, whether a given process holds the listener that loopback connections to
 * that port reach, by matching the listener's socket against the process's descriptors.
 */
#include "engine/listener_owner.h"

#include "engine/ownership/engine_listener.h"
#include "engine/ownership/loopback_listener.h"

namespace quelt::engine {

std::vector<bool> process_listens_on(std::uint32_t pid, std::span<const std::uint16_t> ports) {
  std::vector<bool> listens(ports.size(), false);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // Port 0 stays false without reading the socket tables.
    if (ports[i] == 0) continue;
    const ListenerOwner owner = loopback_listener_owner(ports[i]);
    // Only Holds counts, so both unreadable descriptors and a listener owned elsewhere give false.
    listens[i] = owner.found && process_holds_socket(pid, owner.inode) == SocketHolding::Holds;
  }
  return listens;
}

}  // namespace quelt::engine
