/*
 * Tests the address text helpers: parse_ipv4 and parse_ipv6 accept only a whole address, ipv6_text
 * writes the short lowercase form, and is_socket_address accepts an address followed by a port.
 */
#include "config/ip_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::config {
namespace {

// Leading zeros, a leading space, a trailing NUL byte, brackets and a %zone suffix are all
// refused.
TEST(IpText, ParsesWholeAddressesOnly) {
  EXPECT_TRUE(parse_ipv4("192.0.2.1").has_value());
  EXPECT_FALSE(parse_ipv4("192.0.2.01").has_value());
  EXPECT_FALSE(parse_ipv4(" 192.0.2.1").has_value());
  EXPECT_FALSE(parse_ipv4(std::string("1.2.3.4\0", 8)).has_value());
  EXPECT_TRUE(parse_ipv6("::ffff:1.2.3.4").has_value());
  EXPECT_FALSE(parse_ipv6("[::1]").has_value());
  EXPECT_FALSE(parse_ipv6("fe80::1%eth0").has_value());
}

// The run of zero groups becomes "::". "1:0:1:1:1:1:1:1" has only a single zero group, so it stays
// written out. An IPv4-mapped address gets a dotted tail.
TEST(IpText, WritesStandardIpv6Form) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
  };
  for (const auto& [input, expected] : rows) {
    SCOPED_TRACE(input);
    EXPECT_EQ(ipv6_text(parse_ipv6(input).value()), expected);
  }
}

// An IPv6 address needs brackets and may carry a %zone inside them. The port must be present,
// plain digits and at most 65535. Host names are refused.
TEST(IpText, SocketAddresses) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"1.2.3.4:53", true},     {"[2001:db8::1]:53", true}, {"[fe80::1%2]:53", true},
      {"1.2.3.4:65536", false}, {"1.2.3.4:", false},        {"[::1]", false},
      {"::1:53", false},        {"host:53", false},         {"1.2.3.4:+53", false},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_socket_address(text), expected);
  }
}

}  // namespace
}  // namespace quelt::config
