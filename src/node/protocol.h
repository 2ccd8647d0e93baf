#pragma once
// The protocol part of a node: ten variants, internally tagged by "type".
//
// Reading is lenient, as node JSON is read everywhere: members in any
// order, the tag anywhere in the object, unknown keys skipped, a variant's
// own fields defaulted when absent (no own field is required), a repeated
// own key refused. Seven variants also take an array form (the tag first,
// then the fields by position); VMess, VLESS and Trojan, whose transport
// members share their object, take only the object form.
//
// Writing emits "type" first, then the variant's fields in declaration
// order (text form), or sets the same members on a value tree (value form,
// sorted by the tree). Optional fields are written as null when none, except
// VLESS "encryption", which is left out.
//
// Pure functions over plain values.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/transport.h"
#include "platform/json.h"
#include "platform/json_reader.h"

namespace quelt::node {

struct VMess {
  std::string uuid;
  std::uint32_t alter_id = 0;
  std::string security;  // the cipher; also the only "security" written for quic
  Transport transport;
  bool operator==(const VMess&) const = default;
};

struct VLESS {
  std::string uuid;
  std::optional<std::string> flow;
  std::optional<std::string> encryption;  // the member is left out when none
  Transport transport;
  bool operator==(const VLESS&) const = default;
};

struct Shadowsocks {
  std::string method;
  std::string password;
  bool operator==(const Shadowsocks&) const = default;
};

struct ShadowsocksR {
  std::string method;
  std::string password;
  std::string protocol;
  std::optional<std::string> protocol_param;
  std::string obfs;
  std::optional<std::string> obfs_param;
  bool operator==(const ShadowsocksR&) const = default;
};

struct Trojan {
  std::string password;
  Transport transport;
  bool operator==(const Trojan&) const = default;
};

struct Hysteria2 {
  std::string password;
  std::optional<std::string> obfs;
  std::optional<std::string> obfs_password;
  std::optional<std::uint32_t> up_mbps;    // megabits per second
  std::optional<std::uint32_t> down_mbps;  // megabits per second
  bool operator==(const Hysteria2&) const = default;
};

struct TUIC {
  std::string uuid;
  std::string password;
  std::optional<std::string> congestion;
  std::optional<bool> disable_sni;  // none differs from false
  std::optional<bool> reduce_rtt;
  std::optional<std::string> udp_relay_mode;
  bool operator==(const TUIC&) const = default;
};

struct WireGuard {
  std::string private_key;
  std::string peer_public_key;
  std::optional<std::string> pre_shared_key;
  std::optional<std::vector<std::uint8_t>> reserved;  // none differs from an empty list
  std::optional<std::uint16_t> mtu;
  bool operator==(const WireGuard&) const = default;
};

struct ShadowTLS {
  std::uint8_t version = 3;  // an absent "version" reads as 3
  std::string password;
  std::string host;
  bool operator==(const ShadowTLS&) const = default;
};

struct AnyTLS {
  std::string password;
  bool operator==(const AnyTLS&) const = default;
};

// The alternative's index is the variant's index (0 VMess ... 9 AnyTLS).
using Protocol = std::variant<VMess, VLESS, Shadowsocks, ShadowsocksR, Trojan, Hysteria2, TUIC,
                              WireGuard, ShadowTLS, AnyTLS>;

// The tags, which are also the protocol names, by variant index.
inline constexpr std::array<std::string_view, 10> kProtocolTags = {
    "vmess",     "vless", "shadowsocks", "ssr",       "trojan",
    "hysteria2", "tuic",  "wireguard",   "shadowtls", "anytls"};

[[nodiscard]] inline std::string_view protocol_tag(const Protocol& protocol) {
  return kProtocolTags[protocol.index()];
}

// Reads the protocol value at the source's position: an object tagged by
// "type", or an array whose first element is the tag; anything else fails,
// expected "internally tagged enum Protocol". Failures of the body (read
// after the whole value) carry no position of their own.
[[nodiscard]] std::expected<Protocol, json::JsonError> read_protocol(json::Source& source);

// Appends the compact object: "type" first, then the fields.
void write_protocol(std::string& out, const Protocol& protocol);

// The protocol object as a value tree (members sorted).
[[nodiscard]] json::Value protocol_to_json_value(const Protocol& protocol);

}  // namespace quelt::node
