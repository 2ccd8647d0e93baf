#pragma once
// The transport of a VMess, VLESS or Trojan node: six kinds, tagged by the
// member "transport_type". In JSON the transport has no object of its own:
// its tag and members stand in the protocol object beside the variant's own
// members, so the readers here take the members the variant did not claim,
// and the writers append members to an object the caller has opened.
//
// One key serves two fields: "security" is both the VMess cipher and the
// quic kind's security. We write it once, as the VMess cipher, so that a
// VMess node over quic reads back; its quic security is therefore not
// written and reads back as none (QuicSecurity::Omit below).
//
// Pure functions over plain values.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json.h"
#include "platform/json_reader.h"

namespace quelt::node {

// Header name to value; iteration (and so output) is in name order.
using HeaderMap = std::map<std::string, std::string>;

struct Tcp {
  bool operator==(const Tcp&) const = default;
};

struct WebSocket {
  std::string path;                  // required
  std::optional<HeaderMap> headers;  // none differs from a present empty map
  bool operator==(const WebSocket&) const = default;
};

struct Http2 {
  std::optional<std::string> host;
  std::optional<std::string> path;
  bool operator==(const Http2&) const = default;
};

struct Grpc {
  std::string service_name;  // required
  bool operator==(const Grpc&) const = default;
};

struct Quic {
  std::optional<std::string> security;
  bool operator==(const Quic&) const = default;
};

struct HttpUpgrade {
  std::string path;  // required
  std::optional<std::string> host;
  bool operator==(const HttpUpgrade&) const = default;
};

// The alternative's index is the kind's index (0 "tcp" ... 5 "httpupgrade").
using Transport = std::variant<Tcp, WebSocket, Http2, Grpc, Quic, HttpUpgrade>;

inline constexpr std::array<std::string_view, 6> kTransportTags = {
    "tcp", "websocket", "http2", "grpc", "quic", "httpupgrade"};

// Whether the quic kind's "security" member is written (VLESS, Trojan) or
// left to the VMess cipher that shares its key (VMess).
enum class QuicSecurity { Write, Omit };

// Reads the transport from the members a variant body did not claim (a Map,
// in document order): "transport_type" is required (a kind's tag, or its
// index 0 to 5), a second one is a duplicate; the kind's own keys are typed
// and may not repeat; every other member is ignored. Errors carry no
// position (the node reader gives them one).
[[nodiscard]] std::expected<Transport, json::JsonError> read_transport(const json::Content& rest);

// Appends ,"transport_type":"<tag>" and the kind's members, compact.
void write_transport(std::string& out, const Transport& transport, QuicSecurity quic_security);

// Sets "transport_type" and the kind's members on a protocol object.
void set_transport_members(json::Value& object, const Transport& transport,
                           QuicSecurity quic_security);

}  // namespace quelt::node
