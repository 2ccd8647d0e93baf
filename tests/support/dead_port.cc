#include "support/dead_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace quelt::testing {
namespace {

std::uint16_t bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A socket on `port` (0: one the kernel picks) of the IPv6 wildcard with
// IPv4 mapped meets every bind of its port; without IPv6, the IPv4 wildcard
// meets every IPv4 one. No sharing option is set, so none is allowed. Empty
// when the port is taken.
fs::UniqueFd bind_wildcard(std::uint16_t port) {
  fs::UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (v6) {
    const int off = 0;
    ::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::bind(v6.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return v6;
    }
    if (errno == EADDRINUSE) return {};
  }
  fs::UniqueFd v4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (!v4 || ::bind(v4.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return v4;
}

}  // namespace

DeadPort::DeadPort() : socket_(bind_wildcard(0)) {
  if (socket_) port_ = bound_port(socket_.get());
  if (port_ == 0) ADD_FAILURE() << "no port could be bound to stay dead";
}

std::optional<DeadPort> DeadPort::take(std::uint16_t port) {
  fs::UniqueFd socket = bind_wildcard(port);
  if (!socket) return std::nullopt;
  return DeadPort(std::move(socket), port);
}

DeadPort DeadPort::after_listener(std::string_view loopback_host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  fs::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (!socket || ::inet_pton(AF_INET, std::string(loopback_host).c_str(), &address.sin_addr) != 1 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return DeadPort(fs::UniqueFd(), 0);
  }
  return DeadPort(std::move(socket), port);
}

}  // namespace quelt::testing
