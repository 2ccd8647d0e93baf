/*
 * Checks how default_route_interface_in picks the interface of the default route from route-table
 * text laid out like Linux's /proc/net/route, and how default_route_interface reads such a file.
 * route builds one tab-separated line with the unused columns fixed, and table puts the header
 * line on top.
 */
#include "config/default_route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quelt::config {
namespace {

constexpr std::string_view kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// One route line: interface, destination, flags, metric, mask.
std::string route(std::string_view iface, std::string_view destination, std::string_view flags,
                  std::string_view metric, std::string_view mask = "00000000") {
  // Gateway, RefCnt, Use, MTU, Window and IRTT are fixed, so each row varies only the fields the
  // choice depends on.
  return std::string(iface) + "\t" + std::string(destination) + "\t0101A8C0\t" +
         std::string(flags) + "\t0\t0\t" + std::string(metric) + "\t" + std::string(mask) +
         "\t0\t0\t0\n";
}

std::string table(std::initializer_list<std::string> routes) {
  std::string text(kHeader);
  for (const std::string& line : routes) text += line;
  return text;
}

TEST(DefaultRouteInterface, ChoosesUpDefaultRouteWithLowestMetric) {
  struct Row {
    std::string name;
    std::string table;
    std::optional<std::string> expected;
  };
  // Together the rows give the rule: destination and mask both zero, flags showing the route up
  // (0003 chosen, 0000 not), the listed tunnel-like names and lo skipped, then the lowest metric
  // wins, with ties keeping the earlier line. Unparsable flags still count, an unparsable metric
  // ranks last, "+3" and "+5" parse, CRLF endings work, and lines with too few tab-separated
  // fields are skipped.
  const std::vector<Row> rows = {
      {"lower metric first",
       table({route("eth0", "00000000", "0003", "100"), route("wlan0", "00000000", "0003", "600")}),
       "eth0"},
      {"lower metric second",
       table({route("wlan0", "00000000", "0003", "600"), route("eth0", "00000000", "0003", "100")}),
       "eth0"},
      {"equal metrics keep the first",
       table({route("wlan0", "00000000", "0003", "100"), route("eth0", "00000000", "0003", "100")}),
       "wlan0"},
      {"tun devices and loopback never chosen",
       table({route("tun0", "00000000", "0003", "0"), route("UTUN3", "00000000", "0003", "0"),
              route("Meta", "00000000", "0003", "0"), route("quelt_tun", "00000000", "0003", "0"),
              route("tunnel-x", "00000000", "0003", "0"), route("lo", "00000000", "0003", "0"),
              route("eth1", "00000000", "0003", "900")}),
       "eth1"},
      {"route not up", table({route("eth0", "00000000", "0000", "100")}), std::nullopt},
      {"flags not hexadecimal still taken", table({route("eth0", "00000000", "zz", "100")}),
       "eth0"},
      {"metric not a number is the worst",
       table({route("eth0", "00000000", "0003", "n/a"), route("wlan0", "00000000", "0003", "600")}),
       "wlan0"},
      {"metric not a number alone", table({route("eth0", "00000000", "0003", "n/a")}), "eth0"},
      {"mask other than zero", table({route("eth0", "00000000", "0003", "100", "00FFFFFF")}),
       std::nullopt},
      {"name kept as written, CRLF lines",
       "Iface\tDestination\r\nETH0\t00000000\t0101A8C0\t+3\t0\t0\t+5\t00000000\t0\t0\t0\r\n",
       "ETH0"},
      {"short lines skipped", table({"eth0 00000000 0 0003\n", "\n"}), std::nullopt},
      {"empty table", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(default_route_interface_in(row.table), row.expected);
  }
}

// A missing file and a file that isn't valid UTF-8 both give no interface; the data directory
// comes from the QUELT_TEST_DATA_DIR build definition.
TEST(DefaultRouteInterface, ReadsTheRouteTableFile) {
  EXPECT_EQ(default_route_interface(std::string(QUELT_TEST_DATA_DIR) + "/proc_net_route"), "eth0");
  testing::TempDir dir;
  EXPECT_EQ(default_route_interface(dir / "missing"), std::nullopt);
  testing::write_text_file(
      dir / "not_utf8", std::string(kHeader) + "eth\xff\t00000000\t0\t0003\t0\t0\t1\t00000000\n");
  EXPECT_EQ(default_route_interface(dir / "not_utf8"), std::nullopt);
}

}  // namespace
}  // namespace quelt::config
