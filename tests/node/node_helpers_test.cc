/*
 * Table checks of three node helpers: normalize_none, protocol_badge and is_info_node_endpoint.
 * Each test walks a row array under SCOPED_TRACE, so a failing row names its own input.
 */
#include "node/node_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quelt::node {
namespace {

// Blank text and any letter case of none map to nullopt after trimming, and the trimming here also
// removes the ideographic space U+3000 and a newline. Other text comes back trimmed. The nonex row
// shows that only the whole word none counts.
TEST(NormalizeNone, BlankAndNoneMeanNoEncryption) {
  struct Row {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},     {"   ", std::nullopt},
      {" None ", std::nullopt},     {"NONE", std::nullopt}, {"\u3000none\n", std::nullopt},
      {"  abc  ", "abc"},           {"nonex", "nonex"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("<none>"));
    EXPECT_EQ(normalize_none(row.value), row.expected);
  }
}

// Known names in any letter case map to short badges, such as ShadowsocksR to SSR, wg to WG and
// https to HTTP. Other names are upper-cased as they stand, with a leading space kept and ß
// widening to SS. An empty name gives ?.
TEST(ProtocolBadge, TableThenUpperCase) {
  struct Row {
    std::string name;
    std::string badge;
  };
  const Row rows[] = {
      {"", "?"},
      {"Hysteria2", "HY2"},
      {"SOCKS5", "SOCKS"},
      {"vmess+ws", "VMESS+WS"},
      {"ss", "SS"},
      {"ShadowsocksR", "SSR"},
      {"hysteria", "HY"},
      {"wg", "WG"},
      {"https", "HTTP"},
      {"anytls", "ANYTLS"},
      {"shadowtls", "SHADOWTLS"},
      {" vmess", " VMESS"},
      {"straße", "STRASSE"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(protocol_badge(row.name), row.badge);
  }
}

// An endpoint is informational when its port is zero, its trimmed server is blank, or it matches a
// loopback or unspecified spelling in any letter case. Bracketed forms, host:port forms and other
// 127.x addresses do not count.
TEST(InfoNodeEndpoint, PortZeroBlankOrLoopbackSpelledExactly) {
  struct Row {
    std::string server;
    std::uint16_t port;
    bool info;
  };
  const Row rows[] = {
      {"1.2.3.4", 0, true},
      {" ", 443, true},
      {"LocalHost", 443, true},
      {" ::1 ", 443, true},
      {"::", 1, true},
      {"0.0.0.0", 1, true},
      {"127.0.0.1", 1, true},
      {"1.2.3.4", 443, false},
      {"127.0.0.2", 443, false},
      {"[::1]", 443, false},
      {"localhost.localdomain", 443, false},
      {"0.0.0.0:80", 443, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.server);
    EXPECT_EQ(is_info_node_endpoint(row.server, row.port), row.info);
  }
}

}  // namespace
}  // namespace quelt::node
