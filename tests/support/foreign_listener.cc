#include "support/foreign_listener.h"

#include <cstddef>

#include "support/socket_io.h"

namespace quelt::testing {

ForeignListener::ForeignListener(std::uint16_t port)
    : listener_(net::Listener::bind(net::SocketAddress::loopback_v4(port), 16)),
      server_([this](std::stop_token stop) { serve(stop); }) {}

std::vector<std::string> ForeignListener::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void ForeignListener::serve(const std::stop_token& stop) {
  if (!listener_) return;
  while (auto accepted = listener_->accept(stop)) {
    std::string head;
    std::byte buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = accepted->socket.read(buffer, stop);
      if (!n || *n == 0) break;
      head.append(reinterpret_cast<const char*>(buffer), *n);
    }
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    (void)accepted->socket.write_all(
        bytes_of("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"));
  }
}

}  // namespace quelt::testing
