#include "support/machine_claim.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace quelt::testing {
namespace {

// The names this process holds, so that waiting for one of them returns at once.
std::mutex held_mu;
std::set<std::string, std::less<>> held_here;  // guarded by held_mu

}  // namespace

NameClaim claim_name(std::string_view name) {
  sockaddr_un addr{};
  if (name.size() + 1 > sizeof(addr.sun_path)) return NameClaim::unavailable;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return NameClaim::unavailable;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    const bool held = errno == EADDRINUSE;
    ::close(fd);
    return held ? NameClaim::held : NameClaim::unavailable;
  }
  // The socket stays open: the claim lasts with the process.
  std::lock_guard lock(held_mu);
  held_here.emplace(name);
  return NameClaim::claimed;
}

bool wait_to_claim_name(std::string_view name, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    {
      std::lock_guard lock(held_mu);
      if (held_here.contains(name)) return true;
    }
    if (claim_name(name) != NameClaim::held) return true;
    // The kernel tells nobody when a name is dropped: look again shortly.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quelt::testing
