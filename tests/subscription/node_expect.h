#pragma once
// Helpers for the subscription reader tests: expected nodes built
// compactly, nodes compared without their random id (after checking it), and
// readable failure output.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/standard_node.h"
#include "platform/base64.h"

namespace quelt::node {

inline void PrintTo(const StandardNode& node, std::ostream* os) {
  std::string out;
  node.serialize(out);
  *os << out;
}

}  // namespace quelt::node

namespace quelt::subscription::testing {

// 8-4-4-4-12 lower-case hex with version 4 and the RFC 4122 variant.
inline bool is_v4_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// The node with its id checked to be a fresh v4 UUID, then cleared, so
// that whole nodes can be compared.
inline std::optional<node::StandardNode> without_id(std::optional<node::StandardNode> node) {
  if (!node) return node;
  EXPECT_TRUE(is_v4_uuid(node->id)) << node->id;
  node->id.clear();
  return node;
}

// A reader's node as the tests expect it: no id, latency unknown, nothing
// in group, subscription id, rate or extra unless set afterwards.
inline node::StandardNode make_node(std::string name, std::string server, std::uint16_t port,
                                    node::Protocol protocol, node::TlsConfig tls = {}) {
  node::StandardNode node;
  node.name = std::move(name);
  node.server = std::move(server);
  node.port = port;
  node.protocol = std::move(protocol);
  node.tls = std::move(tls);
  return node;
}

// Expected TLS settings, built by naming what is set:
// tls().on().sni("h.example").alpn({"h2"}).
class TlsBuilder {
 public:
  TlsBuilder& on() {
    tls_.enabled = true;
    return *this;
  }
  TlsBuilder& sni(std::string name) {
    tls_.server_name = std::move(name);
    return *this;
  }
  TlsBuilder& insecure() {
    tls_.insecure = true;
    return *this;
  }
  TlsBuilder& alpn(std::vector<std::string> names) {
    tls_.alpn = std::move(names);
    return *this;
  }
  TlsBuilder& reality(std::string public_key, std::optional<std::string> short_id) {
    tls_.reality = node::RealityConfig{std::move(public_key), std::move(short_id)};
    return *this;
  }
  TlsBuilder& fp(std::string fingerprint) {
    tls_.fingerprint = std::move(fingerprint);
    return *this;
  }
  operator node::TlsConfig() const { return tls_; }  // NOLINT: reads as the settings

 private:
  node::TlsConfig tls_;
};

inline TlsBuilder tls() { return TlsBuilder(); }

inline std::string b64(std::string_view bytes) {
  return base64::encode(bytes, base64::Alphabet::Standard, base64::Padding::With);
}

inline std::string b64url(std::string_view bytes) {
  return base64::encode(bytes, base64::Alphabet::UrlSafe, base64::Padding::Without);
}

}  // namespace quelt::subscription::testing
