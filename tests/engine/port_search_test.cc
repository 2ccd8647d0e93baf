/*
 * Tests find_available_port, which scans upward from a start port for one it can bind on IPv4
 * loopback, and port_probe, which reports whether a port is busy. Busy ports are made by holding
 * net::Listener objects. RecordingTools replaces lsof with a recorder, so the probe tests can show
 * that lsof is never run. Captured logs check the debug line that names the chosen port and the
 * warning given when the whole window is busy.
 */
#include "engine/port_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "engine/engine_tools.h"
#include "platform/net.h"
#include "support/log_capture.h"

namespace quelt::engine {
namespace {

using quelt::testing::LogCapture;

// Holds every port of [first, last] that can be bound; the rest are taken
// by someone else already, which is just as busy.
std::vector<net::Listener> occupy(std::uint32_t first, std::uint32_t last) {
  // Ports that fail to bind are skipped rather than failing, since a port held by another process
  // is busy just the same.
  std::vector<net::Listener> held;
  // The counter is 32-bit so that last = 65535 ends the loop; a uint16_t would wrap to 0 and never
  // pass it.
  for (std::uint32_t port = first; port <= last; ++port) {
    auto listener =
        net::Listener::bind(net::SocketAddress::loopback_v4(static_cast<std::uint16_t>(port)), 8);
    if (listener) held.push_back(std::move(*listener));
  }
  return held;
}

// A held port whose successor is free right now.
net::Listener held_port_before_a_free_one() {
  for (;;) {
    // Port 0 lets the system pick the port, and the loop repeats until the next port up is also
    // free.
    auto held = net::Listener::bind(net::SocketAddress::loopback_v4(0), 8);
    const std::uint16_t port = held->local_address().port();
    // 65535 has no successor, so it is rejected before port + 1 could reach 65536.
    if (port < 65535 && net::probe_bind(net::SocketAddress::loopback_v4(port + 1))) {
      return std::move(*held);
    }
  }
}

// Tools whose lsof is scripted and whose every run is recorded.
struct RecordingTools {
  std::vector<std::vector<std::string>> runs;
  std::string lsof_output;
  // The runner captures this, so the RecordingTools must outlive every use of the returned tools.
  EngineTools tools() {
    EngineTools out;
    out.lsof = "/fake/lsof";
    out.runner = [this](const std::vector<std::string>& argv, const process::SpawnOptions&) {
      runs.push_back(argv);
      // Every run exits with status 0 and prints lsof_output.
      return process::Result<process::Output>(
          process::Output{.status = process::ExitStatus::from_wait_status(0), .out = lsof_output});
    };
    return out;
  }
};

TEST(FindAvailablePort, SkipsABusyPortAndLogsTheChoice) {
  // held stays bound for the whole test, so start is busy and start + 1 is the first free port:
  // start 40000 gives 40001.
  net::Listener held = held_port_before_a_free_one();
  const std::uint16_t start = held.local_address().port();
  LogCapture logs;
  EXPECT_EQ(find_available_port(start), start + 1);
  EXPECT_TRUE(logs.contains(
      fmt::format("DEBUG proxy_engine::http_bridge: [HttpBridge] find_available_port: 选中 port={}",
                  start + 1)));
}

TEST(FindAvailablePort, WholeWindowBusyGivesNothingAndTheRangeInTheWarning) {
  struct Row {
    std::uint16_t start;
    std::uint32_t last_tried;
    std::string range;
  };
  // For 23456 the 100 ports 23456..23555 are held and the warning reads 23456..23556; for 65500
  // the window is cut at 65535.
  const Row rows[] = {
      {23456, 23555, "23456..23556"},
      {65500, 65535, "65500..65535"},  // the window stops at the last port
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.start);
    // held releases its ports at the end of each iteration, before the next row.
    std::vector<net::Listener> held = occupy(row.start, row.last_tried);
    LogCapture logs;
    EXPECT_EQ(find_available_port(row.start), std::nullopt);
    // The warning must be the only line logged, with no line for each busy port.
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{
                  "WARN proxy_engine::http_bridge: [HttpBridge] find_available_port: " + row.range +
                  " 全被占用，返回 None"});
  }
}

TEST(FindAvailablePort, APortInTimeWaitCountsAsFree) {
  auto listener = net::Listener::bind(net::SocketAddress::loopback_v4(0), 8);
  ASSERT_TRUE(listener);
  const net::SocketAddress address = listener->local_address();
  {
    auto client = net::connect(address);
    ASSERT_TRUE(client);
    // accepted is declared after client, so it is destroyed first at the closing brace, which
    // closes the server side first.
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted);
    // The server side closes first, so its socket on the port waits to close.
  }
  *listener = std::move(*net::Listener::bind(net::SocketAddress::loopback_v4(0), 8));
  // The original port comes back rather than a later one, so the waiting connection does not make
  // the port busy.
  EXPECT_EQ(find_available_port(address.port()), address.port());
}

TEST(PortProbe, TellsBusyFromFreeWithoutAskingLsof) {
  RecordingTools recording;
  auto held = net::Listener::bind(net::SocketAddress::loopback_v4(0), 8);
  ASSERT_TRUE(held);
  const std::uint16_t port = held->local_address().port();
  EXPECT_TRUE(port_probe(port, recording.tools()));
  // Rebinding to a fresh port drops the old listener, so the same port now probes as free.
  held = std::move(*net::Listener::bind(net::SocketAddress::loopback_v4(0), 8));
  EXPECT_FALSE(port_probe(port, recording.tools()));
  EXPECT_FALSE(port_probe(0, recording.tools()));
  // None of the three probes ran lsof.
  EXPECT_TRUE(recording.runs.empty());
}

TEST(PortProbe, APortHeldOnlyOnIpv6LoopbackIsBusy) {
  auto v6 = net::SocketAddress::from_ip("::1", 0);
  auto held = net::Listener::bind(*v6, 8);
  // Hosts without an IPv6 loopback skip the test instead of failing it.
  if (!held) GTEST_SKIP() << "no IPv6 loopback here";
  RecordingTools recording;
  // Nothing is bound on IPv4 for this port, yet the probe must still report it as busy.
  EXPECT_TRUE(port_probe(held->local_address().port(), recording.tools()));
}

}  // namespace
}  // namespace quelt::engine
