#include "support/machine_claim.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace quelt::testing {
namespace {

// The names this process claimed for its life, so that waiting for one of
// them returns at once.
std::mutex held_mu;
std::map<std::string, NameHold, std::less<>> held_here;  // guarded by held_mu

// How long a waiter pauses before it looks again at a name whose holder
// takes no more connections.
constexpr std::chrono::milliseconds kFullQueuePause{100};

struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
};

Address abstract_address(std::string_view name) {
  Address address;
  address.addr.sun_family = AF_UNIX;
  std::memcpy(address.addr.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  address.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// The milliseconds left until `deadline`, as poll(2) takes them.
int poll_limit(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long>(left.count(), 0));
}

// Connects to the holder of `name` and waits until that connection ends,
// which the kernel does when the holder's socket closes (at the latest when
// its process ends); returns at once when nobody holds the name any more.
// False when the deadline passes first.
bool wait_for_release(std::string_view name, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking: a holder that never accepts (any program listening on
  // the name, with however short a queue) fills its queue with waiters, and
  // a blocking connect would then outlast the deadline.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  const Address address = abstract_address(name);
  bool released = true;
  const int connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len);
  if (connected != 0 && errno == EAGAIN) {
    // The queue is full: no word of the release can come, so the caller
    // looks again after a pause.
    ::poll(nullptr, 0, std::min(poll_limit(deadline), static_cast<int>(kFullQueuePause.count())));
  } else if (connected == 0) {
    pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
    while (true) {
      const int ready = ::poll(&watch, 1, poll_limit(deadline));
      if (ready < 0 && errno == EINTR) continue;
      released = ready != 0;  // the holder accepts nothing: any event is its end
      break;
    }
  }
  ::close(fd);
  return released;
}

}  // namespace

std::expected<NameHold, NameClaim> NameHold::take(std::string_view name) {
  if (name.size() + 1 > sizeof(sockaddr_un::sun_path))
    return std::unexpected(NameClaim::unavailable);
  fs::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(NameClaim::unavailable);
  const Address address = abstract_address(name);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0) {
    return std::unexpected(errno == EADDRINUSE ? NameClaim::held : NameClaim::unavailable);
  }
  // Listening lets a waiter connect and learn of the release by the
  // connection's end.
  ::listen(socket.get(), SOMAXCONN);
  return NameHold(std::move(socket));
}

NameClaim claim_name(std::string_view name) {
  auto hold = NameHold::take(name);
  if (!hold) return hold.error();
  std::lock_guard lock(held_mu);
  held_here.emplace(std::string(name), std::move(*hold));
  return NameClaim::claimed;
}

namespace {

// Waits while another process holds `name`, then holds it; `held` once the
// deadline passes first, `unavailable` where no name can be made.
std::expected<NameHold, NameClaim> wait_to_take(std::string_view name,
                                                std::chrono::steady_clock::time_point deadline) {
  while (true) {
    auto taken = NameHold::take(name);
    if (taken || taken.error() != NameClaim::held) return taken;
    if (std::chrono::steady_clock::now() >= deadline || !wait_for_release(name, deadline)) {
      return taken;
    }
  }
}

}  // namespace

bool wait_to_claim_name(std::string_view name, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(held_mu);
    if (held_here.contains(name)) return true;
  }
  // Waiters line up at a second name first, held until the name itself is
  // claimed: a release then goes to the one waiting in front, where a race
  // of all waiters let one lose again and again (the holder's own next
  // claim, another entry of the same run, among the winners).
  const auto place_in_line = wait_to_take(std::string(name) + ".line", deadline);
  if (!place_in_line && place_in_line.error() == NameClaim::held) return false;
  auto hold = wait_to_take(name, deadline);
  // Where no name can be made there is nobody to wait for.
  if (!hold) return hold.error() == NameClaim::unavailable;
  std::lock_guard lock(held_mu);
  held_here.emplace(std::string(name), std::move(*hold));
  return true;
}

}  // namespace quelt::testing
