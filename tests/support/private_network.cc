/*
 * Moves the calling thread into a fresh network namespace and back again. The constructor keeps a
 * descriptor of the current namespace, unshares a new one and brings its loopback up. The
 * destructor returns to the kept namespace only if the unshare worked. failure_ holds the text of
 * the first step that failed.
 */
#include "support/private_network.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace quelt::testing {
namespace {

// Reads errno, so it must be called right after the failing call and before anything else can
// change errno.
std::string call_failure(std::string_view call) {
  return std::string(call) + ": " + std::strerror(errno);
}

// A new namespace's loopback is down: nothing, not even 127.0.0.1, answers
// until it is up, and up it has 127.0.0.0/8 and ::1.
std::string loopback_up() {
  // Interface ioctls need a socket of some kind, and a datagram socket needs no peer.
  const fs::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return call_failure("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that the set below adds IFF_UP and keeps every other flag as it
  // was.
  if (::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0) return call_failure("SIOCGIFFLAGS lo");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(socket.get(), SIOCSIFFLAGS, &request) != 0) return call_failure("SIOCSIFFLAGS lo");
  return {};
}

}  // namespace

PrivateNetwork::PrivateNetwork()
    : machine_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  if (!machine_) {
    failure_ = call_failure("open /proc/thread-self/ns/net");
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    failure_ = call_failure("unshare(CLONE_NEWNET)");
    return;
  }
  // This is set before the loopback step, so a loopback failure still sends the thread back at
  // destruction.
  entered_ = true;
  failure_ = loopback_up();
}

PrivateNetwork::~PrivateNetwork() {
  if (entered_ && ::setns(machine_.get(), CLONE_NEWNET) != 0) {
    ADD_FAILURE() << call_failure("setns back to the machine's network")
                  << ": later tests of this thread run in a network of their own";
  }
}

}  // namespace quelt::testing
