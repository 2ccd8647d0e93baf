#pragma once
// A port that refuses connections for as long as the object lives: a TCP
// socket bound to it and never listening. The kernel answers every
// connection to the port with a reset, and as long as the socket is bound no
// other program can listen there. A port bound and released instead is
// anyone's: another program's listener may take it before the test
// connects, and the test reaches that program.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/fs.h"

namespace quelt::testing {

class DeadPort {
 public:
  // A fresh port, bound on the wildcard address without any sharing option:
  // refused on every local address (IPv6 too where the machine has it), and
  // nobody can bind it meanwhile. Fails the current test when no socket
  // can be bound.
  DeadPort();

  // `port` held dead, when nothing is bound to it on any local address
  // (the bind above meets every socket on the port); none otherwise.
  static std::optional<DeadPort> take(std::uint16_t port);

  // Keeps `port` of `loopback_host` refused after the listener of this
  // process that holds it now closes. That listener must have set
  // SO_REUSEPORT (as the test HTTP server does): the dead socket sets it
  // too to be bound beside it, so only a program of the same account that
  // sets SO_REUSEPORT and names the port could bind it later. Empty (port
  // 0, nothing held) when the kernel refuses the bind.
  static DeadPort after_listener(std::string_view loopback_host, std::uint16_t port);

  std::uint16_t port() const { return port_; }

 private:
  DeadPort(fs::UniqueFd socket, std::uint16_t port) : socket_(std::move(socket)), port_(port) {}

  fs::UniqueFd socket_;
  std::uint16_t port_ = 0;
};

}  // namespace quelt::testing
