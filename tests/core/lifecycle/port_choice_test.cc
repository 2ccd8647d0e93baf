/*
 * Checks pick_free_port, which takes a preferred port, a list of ports already claimed during this
 * start, and a probe that reports whether a port is busy. The table cases show its rules: port 0
 * is returned as is without probing, a busy or claimed port moves upward, and a search that finds
 * nothing falls back to the preferred port. Each case also records every probed port to confirm
 * the search never goes below the preferred one.
 */
#include "core/lifecycle/port_choice.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quelt {
namespace {

// One table row: the probe answers true only for ports in busy, while taken_by_start marks ports
// as claimed even when the probe calls them free.
struct Case {
  std::string name;
  std::uint16_t preferred;
  std::vector<std::uint16_t> taken_by_start;
  std::set<std::uint16_t> busy;  // what the probe reports taken
  std::uint16_t expected;
};

TEST(PickFreePort, KeepsMovesOrGivesUpAsTheProbeSays) {
  std::set<std::uint16_t> top_busy;
  // The counter is 32-bit because a 16-bit one wraps from 65535 to 0, so the loop would never end.
  for (std::uint32_t port = 65530; port <= 65535; ++port) top_busy.insert(port);
  std::set<std::uint16_t> window_busy;
  for (std::uint32_t port = 2080; port <= 2120; ++port) window_busy.insert(port);

  const std::vector<Case> cases = {
      {"zero stays zero", 0, {}, {0}, 0},
      {"free preferred", 2080, {}, {}, 2080},
      {"busy preferred moves up", 2080, {}, {2080, 2081}, 2082},
      {"taken by this start although free", 2080, {2080}, {}, 2081},
      {"never past 65535, then the preferred", 65530, {}, top_busy, 65530},
      {"whole window busy gives the preferred", 2080, {}, window_busy, 2080},
      {"last port of the window",
       2080,
       {},
       {2080, 2081, 2082, 2083, 2084, 2085, 2086, 2087, 2088, 2089, 2090, 2091, 2092, 2093,
        2094, 2095, 2096, 2097, 2098, 2099, 2100, 2101, 2102, 2103, 2104, 2105, 2106, 2107,
        2108, 2109, 2110, 2111, 2112, 2113, 2114, 2115, 2116, 2117, 2118, 2119},
       2120},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint16_t> probed;
    // Records each port the probe is asked about and reports it busy only if the row lists it.
    const auto probe = [&](std::uint16_t port) {
      probed.push_back(port);
      return row.busy.contains(port);
    };
    EXPECT_EQ(pick_free_port(row.preferred, row.taken_by_start, probe), row.expected);
    // No probe may go below the preferred port, whatever case is chosen.
    for (std::uint16_t port : probed) EXPECT_GE(port, row.preferred);
  }
}

TEST(PickFreePort, ZeroProbesNothing) {
  bool probed = false;
  EXPECT_EQ(pick_free_port(0, {}, [&](std::uint16_t) { return probed = true; }), 0);
  EXPECT_FALSE(probed);
}

}  // namespace
}  // namespace quelt
