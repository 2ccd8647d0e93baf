#include "engine/listener_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "platform/net.h"
#include "platform/process.h"
#include "support/dead_port.h"
#include "support/free_port.h"

namespace quelt::engine {
namespace {

std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }

TEST(ProcessListensOn, SeesTheProcessesOwnListenersOnly) {
  auto bound = net::Listener::bind(net::SocketAddress::loopback_v4(0), 1);
  ASSERT_TRUE(bound);
  std::optional<net::Listener> listener(std::move(*bound));
  const std::uint16_t port = listener->local_address().port();
  const testing::DeadPort unused;
  const std::uint16_t asked[] = {unused.port(), port, 0};
  EXPECT_EQ(process_listens_on(self(), asked), (std::vector<bool>{false, true, false}));

  // Another process does not hold it.
  auto other =
      process::spawn({"/bin/sh", "-c", "read line"}, {.stdin_mode = process::Stdio::pipe()});
  ASSERT_TRUE(other);
  EXPECT_EQ(process_listens_on(static_cast<std::uint32_t>(other->pid()), asked),
            (std::vector<bool>{false, false, false}));

  // Once the listener is closed the port is no longer ours.
  listener.reset();
  EXPECT_EQ(process_listens_on(self(), asked), (std::vector<bool>{false, false, false}));
}

TEST(ProcessListensOn, SeesAnIpv6Listener) {
  // The owner search reads the IPv4 table first: a port that bind to port 0
  // hands out could hold another program's IPv4 listener as well.
  const auto address = net::SocketAddress::from_ip("::1", testing::free_port());
  ASSERT_TRUE(address);
  auto v6 = net::Listener::bind(*address, 1);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  const std::uint16_t asked[] = {v6->local_address().port()};
  EXPECT_EQ(process_listens_on(self(), asked), std::vector<bool>{true});
}

}  // namespace
}  // namespace quelt::engine
