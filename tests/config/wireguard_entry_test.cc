/*
 * Tests the conversion of WireGuard entries into mihomo proxy objects, in two forms: subscription
 * nodes through `outcome`/`node_to_mihomo_proxy`, and custom exits through
 * `wireguard_exit_to_mihomo_proxy`. Each result is compared as dumped JSON text or as a "refused:
 * " message. The tests check field order, how ip/ipv6 prefixes are stripped, Base64 checks on
 * keys, defaults for exits, and the warnings logged when bad addresses or reserved bytes are
 * dropped.
 */
#include "config/wireguard_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/proxy_entry.h"
#include "config/proxy_entry_outcome.h"
#include "support/log_capture.h"

namespace quelt::config {
namespace {

// A well-formed Base64 key used for every key field unless a test overrides it.
constexpr std::string_view kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The ip/ipv6 local addresses are not typed fields; they are copied key by key from `extra_json`
// into `node.extra`, so a test can pass wrong types such as a number.
node::StandardNode wg_node(node::WireGuard wireguard, std::string_view extra_json) {
  node::StandardNode node;
  node.name = "wg";
  node.server = "w.example";
  node.port = 2408;
  node.protocol = std::move(wireguard);
  const json::Value extra = json::parse(extra_json).value();
  for (const auto& [key, value] : extra.items()) node.extra[key] = value;
  return node;
}

// Sets both keys to `kKey`, passes the optional pre-shared key through, and leaves the two
// remaining optional fields empty.
node::WireGuard keys(std::optional<std::string> pre_shared_key = std::nullopt) {
  return node::WireGuard{std::string(kKey), std::string(kKey), std::move(pre_shared_key),
                         std::nullopt, std::nullopt};
}

exits::CustomExit warp_exit() {
  exits::CustomExit exit;
  exit.exit_type = exits::CustomExitType::WireGuard;
  exit.enabled = true;
  exit.name = "my warp";
  exit.server = "162.159.192.1";
  exit.port = 2408;
  // An empty private key makes the exit form leave private-key out of the output entirely.
  exit.private_key = "";
  exit.peer_public_key = std::string(kKey);
  // The leading space on the IPv6 address checks that exit addresses are trimmed.
  exit.local_address = std::vector<std::string>{"172.16.0.2/32", " 2606:4700::2/128"};
  return exit;
}

std::string exit_outcome(const exits::CustomExit& exit,
                         std::optional<std::string_view> dialer = std::nullopt) {
  // The exit's name comes from the first argument, not from `exit.name`, and dialer-proxy is
  // written only when a dialer is given.
  auto entry = wireguard_exit_to_mihomo_proxy("CUSTOM-EXIT-NODE", exit, dialer);
  return entry ? json::dump(*entry) : "refused: " + entry.error();
}

// In node form the prefixes are stripped from ip and ipv6, an empty pre-shared key is still
// written as "", a 3-byte reserved array and the mtu are copied, and udp is always true.
TEST(WireGuardNode, WritesNodeForm) {
  node::WireGuard wireguard = keys("");
  wireguard.reserved = std::vector<std::uint8_t>{0, 0, 0};
  wireguard.mtu = 1400;
  const std::string k(kKey);
  EXPECT_EQ(outcome(wg_node(wireguard, R"({"ip":"172.16.0.2/32","ipv6":"2606:4700:110::1/128"})")),
            R"({"name":"wg","server":"w.example","port":2408,"udp":true,"type":"wireguard",)"
            R"("private-key":")" +
                k + R"(","public-key":")" + k +
                R"(","ip":"172.16.0.2","ipv6":"2606:4700:110::1","preshared-key":"",)"
                R"("reserved":[0,0,0],"mtu":1400})");
}

TEST(WireGuardNode, RefusesBadKeysAndMissingAddresses) {
  node::WireGuard bad_private = keys();
  bad_private.private_key = "not base64!";
  node::WireGuard short_private = keys();
  // Because key length is left to mihomo, this 3-byte key passes. The same row also shows that
  // ipv6 alone is enough and that an unset pre-shared key produces no field.
  short_private.private_key = "AAAA";  // valid Base64 of 3 bytes: mihomo decides the length
  struct Row {
    node::StandardNode node;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {wg_node(bad_private, R"({"ip":"10.0.0.1"})"),
       "refused: WireGuard 节点「wg」private-key 不是合法 base64，mihomo 无法加载"},
      {wg_node(keys("x"), R"({"ip":"10.0.0.1"})"),
       "refused: WireGuard 节点「wg」preshared-key 不是合法 base64，mihomo 无法加载"},
      {wg_node(keys(), R"({"ip":17})"),
       "refused: WireGuard 节点「wg」缺可用的本地接口地址（ip/ipv6），mihomo 无法加载"},
      {wg_node(short_private, R"({"ipv6":"fd00::2"})"),
       R"({"name":"wg","server":"w.example","port":2408,"udp":true,"type":"wireguard",)"
       R"("private-key":"AAAA","public-key":")" +
           std::string(kKey) + R"(","ipv6":"fd00::2"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(outcome(row.node), row.expected);
  }
}

// An unparsable address is dropped with a warning; with no address left, the node is refused. An
// empty reserved array is also dropped with a warning, but it does not block the conversion.
TEST(WireGuardNode, WarnsAboutDroppedAddressAndReserved) {
  testing::LogCapture logs;
  node::WireGuard wireguard = keys();
  wireguard.reserved = std::vector<std::uint8_t>{};
  EXPECT_EQ(outcome(wg_node(wireguard, R"({"ip":"bogus/24"})")),
            "refused: WireGuard 节点「wg」缺可用的本地接口地址（ip/ipv6），mihomo 无法加载");
  auto entry = node_to_mihomo_proxy(wg_node(wireguard, R"({"ip":"10.0.0.1"})"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE(entry->contains("reserved"));
  std::vector<std::string> warnings;
  // Only lines starting with "WARN" are collected, so the check requires exactly these two
  // warnings, in this order.
  for (const std::string& line : logs.lines()) {
    if (line.starts_with("WARN")) warnings.push_back(line);
  }
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{
          "WARN proxy_config::mihomo: [MihomoGenerator] 「wg」WG 本地地址无法解析，已丢弃: bogus",
          "WARN proxy_config::mihomo: [MihomoGenerator] 「wg」WG reserved 长度 0 非 3 字节，已丢弃",
      }));
}

// An exit without its own mtu gets 1280 and persistent-keepalive 25. IPv4 and IPv6 local addresses
// go to ip and ipv6 with their prefixes stripped.
TEST(WireGuardExit, WritesExitForm) {
  const std::string k(kKey);
  EXPECT_EQ(exit_outcome(warp_exit(), "PROXY"),
            R"({"name":"CUSTOM-EXIT-NODE","type":"wireguard","server":"162.159.192.1","port":2408,)"
            R"("public-key":")" +
                k +
                R"(","ip":"172.16.0.2","ipv6":"2606:4700::2","mtu":1280,"udp":true,)"
                R"("persistent-keepalive":25,"dialer-proxy":"PROXY"})");

  exits::CustomExit exit = warp_exit();
  exit.private_key = k;
  exit.local_address = std::vector<std::string>{"10.0.0.1/32", "10.0.0.2"};
  exit.reserved = std::vector<std::uint8_t>{1, 2, 255};
  exit.mtu = 1420;
  EXPECT_EQ(exit_outcome(exit),
            R"({"name":"CUSTOM-EXIT-NODE","type":"wireguard","server":"162.159.192.1","port":2408,)"
            R"("private-key":")" +
                k + R"(","public-key":")" + k +
                R"(","ip":"10.0.0.2","reserved":[1,2,255],"mtu":1420,"udp":true,)"
                R"("persistent-keepalive":25})");
}

// The exit form also checks the peer public key as Base64, and refuses an exit whose local_address
// is unset. Both messages name the exit by the name passed in.
TEST(WireGuardExit, RefusesBadKeysAndMissingAddresses) {
  exits::CustomExit bad_key = warp_exit();
  bad_key.peer_public_key = "@@";
  EXPECT_EQ(
      exit_outcome(bad_key),
      "refused: 自定义出口「CUSTOM-EXIT-NODE」的 public-key 不是合法 base64，mihomo 无法加载");
  exits::CustomExit no_address = warp_exit();
  no_address.local_address.reset();
  EXPECT_EQ(
      exit_outcome(no_address),
      "refused: 自定义出口「CUSTOM-EXIT-NODE」缺可用的 WireGuard 本地接口地址，mihomo 无法加载");
}

}  // namespace
}  // namespace quelt::config
