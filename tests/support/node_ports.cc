/*
 * Hands out a dead node's port from a DeadPort, or binds a listener on host_ at a kernel-chosen
 * port and keeps it in live_ so that the port stays open.
 */
#include "support/node_ports.h"

#include <gtest/gtest.h>

#include <utility>

namespace quelt::testing {

std::uint16_t NodePorts::port(bool alive) {
  if (!alive) return dead_.emplace_back().port();
  auto listener = net::Listener::bind(*net::SocketAddress::from_ip(host_, 0), 64);
  if (!listener) {
    ADD_FAILURE() << "no listener on " << host_ << ": " << listener.error().message();
    return 0;
  }
  return live_.emplace_back(std::move(*listener)).local_address().port();
}

}  // namespace quelt::testing
