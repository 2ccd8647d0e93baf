/*
 * Tests WarpConfig::to_node, which turns a registered account into an enabled WireGuard
 * CustomExit. The exit carries the account's endpoint, port, keys, reserved bytes and addresses,
 * with an mtu of 1280 and no username or password.
 */
#include "exits/warp_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exits/warp_fixture.h"

namespace quelt::exits {
namespace {

// The account's own public_key, device_id and token do not appear in the node.
TEST(WarpConfigToNode, BuildsTheWireGuardExit) {
  EXPECT_EQ(account().to_node(),
            (CustomExit{
                .exit_type = CustomExitType::WireGuard,
                .enabled = true,
                .name = "Cloudflare WARP",
                .server = "162.159.192.1",
                .port = 2408,
                .username = std::nullopt,
                .password = std::nullopt,
                .private_key = "cHJpdmF0ZQ==",
                .peer_public_key = "bmV2ZXI=",
                .local_address = std::vector<std::string>{"172.16.0.2/32", "2606:4700::2/128"},
                .reserved = std::vector<std::uint8_t>{1, 2, 3},
                .mtu = 1280,
            }));
}

// The v4 address always comes first, even when it is empty; the v6 address is appended only when
// it is non-empty.
TEST(WarpConfigToNode, LocalAddressAlwaysStartsWithV4) {
  struct Row {
    std::string v4;
    std::string v6;
    std::vector<std::string> local;
  };
  const std::vector<Row> rows = {
      {"172.16.0.2/32", "", {"172.16.0.2/32"}},
      {"", "", {""}},
      {"", "fd00::1/128", {"", "fd00::1/128"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.v4 + "|" + row.v6);
    WarpConfig config = account();
    config.address_v4 = row.v4;
    config.address_v6 = row.v6;
    EXPECT_EQ(config.to_node().local_address, row.local);
  }
}

}  // namespace
}  // namespace quelt::exits
