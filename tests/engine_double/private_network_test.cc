#include "support/private_network.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "platform/net.h"
#include "support/dead_port.h"

namespace quelt::testing {
namespace {

// A port the machine's network holds is free inside, where the loopback
// answers; at the end the thread is back on the machine's network.
TEST(PrivateNetwork, OwnsEveryPortOnAWorkingLoopbackUntilItEnds) {
  const DeadPort machines;
  const auto address = net::SocketAddress::from_ip("127.0.0.1", machines.port());
  ASSERT_TRUE(address);
  {
    const PrivateNetwork network;
    if (!network.failure().empty()) GTEST_SKIP() << network.failure();
    auto listener = net::Listener::bind(*address, 8);
    ASSERT_TRUE(listener) << listener.error().message();
    auto connected = net::connect(*address, std::chrono::seconds(5));
    EXPECT_TRUE(connected) << connected.error().message();
  }
  auto back = net::Listener::bind(*address, 8);
  ASSERT_FALSE(back) << "the thread stayed in its own network";
  EXPECT_TRUE(back.error().is_errno(EADDRINUSE)) << back.error().message();
}

}  // namespace
}  // namespace quelt::testing
