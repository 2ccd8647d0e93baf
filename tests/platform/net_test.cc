/*
 * Checks the socket layer against a live loopback interface: parsing and printing SocketAddress
 * literals, system-worded Error texts, probe_bind, Listener bind and accept, byte relay with
 * half-close, connect with a timeout or a stop token, connect_any over several addresses,
 * connect_host with a literal or a name, and interface_index. Helpers from the support directory
 * provide a free port, a DeadPort whose port refuses connections, and byte and read-to-end
 * conversions.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/dead_port.h"
#include "support/free_port.h"
#include "support/socket_io.h"

namespace quelt::net {
namespace {

using quelt::testing::bytes_of;
using quelt::testing::DeadPort;
using quelt::testing::read_to_end;

// Port 0 lets the system choose; local_address() reports the port it picked.
Listener listen_on_free_port() {
  auto listener = Listener::bind(SocketAddress::loopback_v4(0), 16);
  EXPECT_TRUE(listener) << listener.error().message();
  return std::move(*listener);
}

// Only IP literals are accepted: names, empty text, incomplete addresses and text that already
// carries a port are refused. IPv6 addresses are printed in brackets before the port.
TEST(NetAddress, ParsesLiteralsAndPrintsThemWithThePort) {
  struct Row {
    std::string_view ip;
    std::optional<std::string> printed;
  };
  const Row rows[] = {
      {"127.0.0.1", "127.0.0.1:8080"}, {"0.0.0.0", "0.0.0.0:8080"},
      {"::1", "[::1]:8080"},           {"::", "[::]:8080"},
      {"localhost", std::nullopt},     {"", std::nullopt},
      {"1.2.3", std::nullopt},         {"127.0.0.1:80", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ip);
    auto address = SocketAddress::from_ip(row.ip, 8080);
    ASSERT_EQ(address.has_value(), row.printed.has_value());
    if (address) {
      EXPECT_EQ(address->to_string(), *row.printed);
    }
  }
  EXPECT_EQ(SocketAddress::loopback_v4(23456).to_string(), "127.0.0.1:23456");
}

TEST(NetError, TextsFollowTheSystemsWording) {
  // The numbers in parentheses are Linux errno values, so these expectations hold on Linux.
  EXPECT_EQ(Error::from_errno(EADDRINUSE).message(), "Address already in use (os error 98)");
  EXPECT_EQ(Error::from_errno(ECONNREFUSED).message(), "Connection refused (os error 111)");
  EXPECT_EQ(Error{.kind = Error::Kind::NoAddress}.message(), "could not resolve to any address");
}

// While the listener holds the port, the probe fails at its bind step with address-in-use. After
// the listener is destroyed at the end of the scope, the same probe succeeds.
TEST(NetBindProbe, ReportsAddressInUseOnlyWhileSomethingIsBound) {
  // A port no other program's bind to port 0 takes once it is released.
  const std::uint16_t port = testing::free_port();
  {
    auto held = Listener::bind(SocketAddress::loopback_v4(port), 16);
    ASSERT_TRUE(held) << held.error().message();
    auto probed = probe_bind(SocketAddress::loopback_v4(port));
    ASSERT_FALSE(probed);
    EXPECT_TRUE(probed.error().address_in_use());
    EXPECT_EQ(probed.error().step, BindProbeFailure::Step::Bind);
  }
  EXPECT_TRUE(probe_bind(SocketAddress::loopback_v4(port)));
}

TEST(NetListener, BindFailsWithTheSystemsErrorWhenThePortIsTaken) {
  Listener held = listen_on_free_port();
  auto second = Listener::bind(held.local_address(), 16);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_errno(EADDRINUSE));
}

// The accepted peer is the client's own local address, and shutdown_write ends one direction so
// read_to_end can finish while the other direction stays usable.
TEST(NetSocket, RelaysBytesBothWaysAndHalfCloses) {
  Listener listener = listen_on_free_port();
  auto client = connect(listener.local_address(), std::chrono::seconds(5));
  ASSERT_TRUE(client) << client.error().message();
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->peer, client->local_address());
  EXPECT_TRUE(client->set_nodelay(true));

  ASSERT_TRUE(client->write_all(bytes_of("request")));
  ASSERT_TRUE(client->shutdown_write());
  EXPECT_EQ(read_to_end(accepted->socket), "request");
  // The other direction still flows after the client's half-close.
  ASSERT_TRUE(accepted->socket.write_all(bytes_of("answer")));
  ASSERT_TRUE(accepted->socket.shutdown_write());
  EXPECT_EQ(read_to_end(*client), "answer");
}

TEST(NetConnect, RefusedPortGivesTheSystemsError) {
  const DeadPort dead;
  auto socket = connect(SocketAddress::loopback_v4(dead.port()));
  ASSERT_FALSE(socket);
  EXPECT_TRUE(socket.error().is_errno(ECONNREFUSED)) << socket.error().message();
}

TEST(NetConnect, LimitEndsAConnectThatGetsNoAnswer) {
  // A listener that never accepts answers no more handshakes once its
  // queue is full; the connects after that wait for an answer.
  auto listener = Listener::bind(SocketAddress::loopback_v4(0), 0);
  ASSERT_TRUE(listener);
  std::vector<Socket> queued;
  std::optional<Error> failure;
  // At most 8 attempts, stopping at the first failure, which must be a timeout rather than a
  // refusal.
  for (int attempt = 0; attempt < 8 && !failure; ++attempt) {
    auto socket = connect(listener->local_address(), std::chrono::milliseconds(200));
    if (socket) {
      queued.push_back(std::move(*socket));
    } else {
      failure = socket.error();
    }
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, Error::Kind::TimedOut);
  EXPECT_EQ(failure->message(), "connection timed out");
}

TEST(NetStop, TriggeredTokenEndsAWaitingConnect) {
  auto listener = Listener::bind(SocketAddress::loopback_v4(0), 0);
  ASSERT_TRUE(listener);
  std::vector<Socket> queued;  // fill the queue until a connect has to wait
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto socket = connect(listener->local_address(), std::chrono::milliseconds(200));
    // Here a failed connect only ends the filling loop; what matters is that the queue is full.
    if (!socket) break;
    queued.push_back(std::move(*socket));
  }
  std::stop_source stop;
  std::optional<Result<Socket>> result;
  // No timeout is given, so only the token can end this connect. The stop may be requested before
  // the thread even starts connecting, and the result must still be Stopped.
  std::thread waiter(
      [&] { result = connect(listener->local_address(), std::nullopt, stop.get_token()); });
  stop.request_stop();
  waiter.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, Error::Kind::Stopped);
}

// Addresses are tried in order: the refused first one is skipped and the second connects. An empty
// list gives NoAddress, and with only refused addresses the refusal itself is returned.
TEST(NetConnect, AnyTriesTheNextAddressAfterAFailure) {
  Listener listener = listen_on_free_port();
  const DeadPort refusing;
  const std::vector<SocketAddress> addresses = {SocketAddress::loopback_v4(refusing.port()),
                                                listener.local_address()};
  auto socket = connect_any(addresses);
  ASSERT_TRUE(socket) << socket.error().message();
  EXPECT_EQ(socket->peer_address(), listener.local_address());

  EXPECT_EQ(connect_any({}).error().kind, Error::Kind::NoAddress);
  const std::vector<SocketAddress> dead = {SocketAddress::loopback_v4(refusing.port())};
  EXPECT_TRUE(connect_any(dead).error().is_errno(ECONNREFUSED));
}

TEST(NetConnect, HostLiteralAndNameResolve) {
  Listener listener = listen_on_free_port();
  const std::uint16_t port = listener.local_address().port();
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto socket = connect_host(host, port);
    ASSERT_TRUE(socket) << socket.error().message();
    // Each connection is accepted so the listener's queue does not fill between the two hosts.
    ASSERT_TRUE(listener.accept());
  }
}

// A stopped accept leaves the listener open, and a later accept without a token still succeeds.
TEST(NetStop, TriggeredTokenEndsAWaitingAccept) {
  Listener listener = listen_on_free_port();
  std::stop_source stop;
  std::optional<Result<Listener::Accepted>> result;
  std::thread waiter([&] { result = listener.accept(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, Error::Kind::Stopped);
  // The listener still accepts for a caller with a fresh token.
  auto client = connect(listener.local_address());
  ASSERT_TRUE(client);
  EXPECT_TRUE(listener.accept());
}

TEST(NetStop, TriggeredTokenEndsAWaitingRead) {
  Listener listener = listen_on_free_port();
  auto client = connect(listener.local_address());
  ASSERT_TRUE(client);
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted);
  std::stop_source stop;
  std::optional<Result<std::size_t>> result;
  // The client stays open and sends nothing, so no data or EOF can end this read; only the token
  // can.
  std::thread reader([&] {
    std::byte buffer[16];
    result = accepted->socket.read(buffer, stop.get_token());
  });
  stop.request_stop();
  reader.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, Error::Kind::Stopped);
}

TEST(NetInterface, IndexExistsOnlyForPresentInterfaces) {
  // Linux names its loopback interface "lo". An unknown name, an empty name and a name longer than
  // the system allows give no index.
  EXPECT_TRUE(interface_index("lo").has_value());
  EXPECT_FALSE(interface_index("quelt-none0").has_value());
  EXPECT_FALSE(interface_index("").has_value());
  EXPECT_FALSE(interface_index(std::string(40, 'x')).has_value());
}

}  // namespace
}  // namespace quelt::net
