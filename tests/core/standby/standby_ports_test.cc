#include "core/standby/standby_ports.h"

#include <gtest/gtest.h>

#include <set>

namespace quelt {
namespace {

// The bind search over a scripted set of busy ports: the first free port of
// at most 100 from `start`, never past 65535.
FreePortSearch busy(std::set<std::uint32_t> taken) {
  return [taken = std::move(taken)](std::uint16_t start) -> std::optional<std::uint16_t> {
    for (std::uint32_t port = start; port < std::uint32_t{start} + 100 && port <= 65535; ++port) {
      if (!taken.contains(port)) return static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
  };
}

std::set<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
  std::set<std::uint32_t> ports;
  for (std::uint32_t port = first; port <= last; ++port) ports.insert(port);
  return ports;
}

std::set<std::uint32_t> join(std::set<std::uint32_t> a, const std::set<std::uint32_t>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

struct PortCase {
  const char* name;
  std::set<std::uint32_t> taken;
  std::optional<StandbyPorts> expected;
};

class StandbyPortsTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(StandbyPortsTest, ChoosesPortsClearOfTheFormalOnes) {
  EXPECT_EQ(choose_standby_ports(busy(GetParam().taken)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandbyPortsTest,
    ::testing::Values(
        PortCase{"AllFree", {}, StandbyPorts{2080, 9092}},
        // 2090 and 2091 belong to a formal connection.
        PortCase{"LowTenBusy", range(2080, 2089), StandbyPorts{2092, 9092}},
        PortCase{"ApiStartBusy", {9092}, StandbyPorts{2080, 9093}},
        // One search covers 100 ports.
        PortCase{"MixedWindowFull", range(2080, 2179), std::nullopt},
        PortCase{"ApiWindowFull", range(9092, 9191), std::nullopt},
        PortCase{"BothMove", join(range(2080, 2085), range(9092, 9094)),
                 StandbyPorts{2086, 9095}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StandbyPorts, ApiSearchSkipsTheMixedPortAndItsDerivedPorts) {
  // Windows that overlap: the mixed port lands on 9093, and the API search
  // is offered the mixed port, then +10, then +11 before a usable one.
  const FreePortSearch search = [](std::uint16_t start) -> std::optional<std::uint16_t> {
    if (start <= 9093) return 9093;
    if (start == 9094) return 9103;
    if (start == 9104) return 9104;
    return start;
  };
  EXPECT_EQ(choose_standby_ports(search), (StandbyPorts{9093, 9105}));
}

TEST(StandbyPorts, ASearchThatWouldPassTheLastPortFails) {
  const FreePortSearch only_top = [](std::uint16_t) -> std::optional<std::uint16_t> {
    return 65535;
  };
  // The mixed port is 65535; the API search finds only that port again.
  EXPECT_EQ(choose_standby_ports(only_top), std::nullopt);
}

}  // namespace
}  // namespace quelt
