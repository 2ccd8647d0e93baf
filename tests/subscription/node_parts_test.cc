/*
 * Checks the node-building helpers shared by the link readers. new_reader_node gives a node
 * holding only a random v4 id. build_transport chooses a transport from a network name, path and
 * host. Further tests cover the TLS defaults implied by a protocol name, and the IP-literal test
 * that decides whether a server can stand in as the TLS server name.
 */
#include "subscription/node_parts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "node_expect.h"

namespace quelt::subscription {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

TEST(NewReaderNode, StartsWithAFreshIdAndNothingElse) {
  const auto first = new_reader_node();
  const auto second = new_reader_node();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(testing::is_v4_uuid(first->id)) << first->id;
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->latency, node::Latency::unknown());
  EXPECT_FALSE(first->group || first->subscription_id || first->rate);
  EXPECT_TRUE(first->extra.empty());
}

TEST(BuildTransport, MapsNetworkNamesExactly) {
  struct Row {
    std::string network;
    Opt path;
    Opt host;
    node::Transport transport;
  };
  // Names match exactly, so WS, kcp and the empty name fall back to TCP. ws and httpupgrade
  // default the path to /, and a WebSocket host becomes a Host header. grpc takes the path as its
  // service name, defaulting to empty, and quic ignores both path and host.
  const std::vector<Row> rows = {
      {"ws", nullopt, nullopt, node::WebSocket{"/", nullopt}},
      {"websocket", "/p", "h.example",
       node::WebSocket{"/p", node::HeaderMap{{"Host", "h.example"}}}},
      {"WS", "/p", nullopt, node::Tcp{}},
      {"h2", "/p", "h.example", node::Http2{"h.example", "/p"}},
      {"http", nullopt, nullopt, node::Http2{nullopt, nullopt}},
      {"grpc", "svc", "h.example", node::Grpc{"svc"}},
      {"grpc", nullopt, nullopt, node::Grpc{""}},
      {"quic", "/p", "h.example", node::Quic{nullopt}},
      {"httpupgrade", nullopt, "h.example", node::HttpUpgrade{"/", "h.example"}},
      {"tcp", "/p", "h.example", node::Tcp{}},
      {"kcp", nullopt, nullopt, node::Tcp{}},
      {"", nullopt, nullopt, node::Tcp{}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.network);
    EXPECT_EQ(build_transport(row.network, row.path, row.host), row.transport);
  }
}

TEST(ProtocolTlsDefaults, ImpliesTlsByNameAndNamesNonIpServers) {
  struct Row {
    std::string protocol;
    std::string server;
    Opt sni;
    bool implied;
    Opt server_name;
  };
  // Only these lower-case names imply TLS; Trojan in capitals does not. The server becomes the
  // server name only when no non-empty sni is given and it is not an IP literal, so a bracketed,
  // zero-padded or empty server still qualifies. vless takes only an explicit sni.
  const std::vector<Row> rows = {
      {"trojan", "1.2.3.4", nullopt, true, nullopt},
      {"trojan", "t.example", nullopt, true, "t.example"},
      {"trojan", "t.example", "", true, "t.example"},
      {"hy2", "2001:db8::1", nullopt, true, nullopt},
      {"tuic", "[2001:db8::1]", nullopt, true, "[2001:db8::1]"},
      {"anytls", "", nullopt, true, ""},
      {"shadowtls", "01.2.3.4", nullopt, true, "01.2.3.4"},
      {"hysteria2", "h.example", "sni.example", true, "sni.example"},
      {"vless", "v.example", nullopt, false, nullopt},
      {"vless", "v.example", "sni.example", false, "sni.example"},
      {"Trojan", "t.example", nullopt, false, nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.protocol + " " + row.server);
    const TlsDefaults defaults = protocol_tls_defaults(row.protocol, row.server, row.sni);
    EXPECT_EQ(defaults.tls_implied, row.implied);
    EXPECT_EQ(defaults.server_name, row.server_name);
  }
}

TEST(IsIpLiteral, AcceptsWholeAddressesOnly) {
  for (std::string_view text : {"1.2.3.4", "::1", "2001:db8::1", "::ffff:1.2.3.4"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(is_ip_literal(text));
  }
  for (std::string_view text :
       {"", "1.2.3", "1.2.3.4 ", "01.2.3.4", "[::1]", "fe80::1%eth0", "example.com", "1.2.3.256"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(is_ip_literal(text));
  }
  // A NUL after the address makes it fail, so the whole view is checked rather than a C string.
  EXPECT_FALSE(is_ip_literal(std::string_view("1.2.3.4\0", 8)));
}

}  // namespace
}  // namespace quelt::subscription
