#include "support/dead_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/net.h"
#include "support/http_server.h"

namespace quelt::testing {
namespace {

bool has_ipv6_loopback() {
  return net::Listener::bind(*net::SocketAddress::from_ip("::1", 0), 1).has_value();
}

// Connects to `port` on every loopback address (IPv6 where the machine has
// it) and binds a listener there as most servers do (SO_REUSEADDR): each
// connect must be refused and each bind must find the port in use.
void expect_refused_and_taken(std::uint16_t port, const std::vector<std::string>& hosts) {
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    const auto address = net::SocketAddress::from_ip(host, port);
    ASSERT_TRUE(address);
    auto listener = net::Listener::bind(*address, 8);
    ASSERT_FALSE(listener) << "another program could listen on " << address->to_string();
    EXPECT_TRUE(listener.error().is_errno(EADDRINUSE)) << listener.error().message();
    auto connected = net::connect(*address, std::chrono::seconds(5));
    ASSERT_FALSE(connected);
    EXPECT_TRUE(connected.error().is_errno(ECONNREFUSED)) << connected.error().message();
  }
}

TEST(DeadPort, RefusesEveryConnectionAndNoOtherListenerCanTakeIt) {
  const DeadPort dead;
  ASSERT_NE(dead.port(), 0);
  std::vector<std::string> hosts = {"127.0.0.1", "127.0.0.2"};
  if (has_ipv6_loopback()) hosts.push_back("::1");
  expect_refused_and_taken(dead.port(), hosts);
  // Nor on the wildcard address, which would take every one of them.
  auto wildcard = net::Listener::bind(*net::SocketAddress::from_ip("0.0.0.0", dead.port()), 8);
  EXPECT_FALSE(wildcard);
}

// A test server's port once it stopped, as a test of a server that went
// down expects it: nobody else answers there.
TEST(DeadPort, AStoppedServersPortStaysRefused) {
  HttpServer server;
  server.stop();
  expect_refused_and_taken(server.port(), {"127.0.0.1"});
}

}  // namespace
}  // namespace quelt::testing
