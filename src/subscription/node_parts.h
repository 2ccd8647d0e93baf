#pragma once
// The parts of a StandardNode that every subscription reader builds the
// same way: a fresh node record, the transport chosen by a network name, and
// the TLS settings a protocol implies.
//
// Pure functions apart from the random node id. Thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "node/standard_node.h"
#include "node/transport.h"
#include "platform/crypto.h"

namespace quelt::subscription {

// A node as every reader starts it: a fresh random version-4 id, latency
// unknown, no group, subscription id or rate, and an empty `extra`. Nothing
// only when the operating system's random source fails (the entry is then
// dropped like any unreadable one).
[[nodiscard]] std::optional<node::StandardNode> new_reader_node();
// The same with its id from `ids`, for a reader that starts many nodes.
[[nodiscard]] std::optional<node::StandardNode> new_reader_node(crypto::UuidBatch& ids);
// Starts a default-constructed `node` the same way in place, for a reader
// that builds its nodes where they are kept. False when no id was drawn.
[[nodiscard]] bool start_reader_node(node::StandardNode& node, crypto::UuidBatch& ids);

// The transport named by `network`, compared exactly:
//   "ws", "websocket"  websocket {path or "/", headers {"Host": host} when a host is given}
//   "h2", "http"       http2 {host, path}
//   "grpc"             grpc {service_name: path or ""}
//   "quic"             quic {security none}
//   "httpupgrade"      httpupgrade {path or "/", host}
//   anything else      tcp
// Readers pass a gRPC service name as `path`.
[[nodiscard]] node::Transport build_transport(std::string_view network,
                                              std::optional<std::string> path,
                                              std::optional<std::string> host);

// What a protocol implies for TLS, from its exact name: "hy2", "tuic",
// "trojan", "anytls", "hysteria2" and "shadowtls" always use TLS.
struct TlsDefaults {
  bool tls_implied = false;
  // A non-empty given server name as it is; else, when TLS is implied and
  // the server is not an IP address literal, the server text (empty when
  // the server is); else none.
  std::optional<std::string> server_name;
};

// A given empty server name counts as none. A bracketed IPv6 text is not an
// address literal here.
[[nodiscard]] TlsDefaults protocol_tls_defaults(std::string_view protocol, std::string_view server,
                                                std::optional<std::string> server_name);

// True when the whole text is an IPv4 dotted quad or an IPv6 address.
[[nodiscard]] bool is_ip_literal(std::string_view text);

}  // namespace quelt::subscription
