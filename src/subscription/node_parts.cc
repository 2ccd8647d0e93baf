/*
 * Builds the pieces every subscription reader shares. A new node gets an id drawn from a UuidBatch
 * and unknown latency. build_transport maps a network name to a transport value.
 * protocol_tls_defaults decides whether a protocol implies TLS and which server name goes with it,
 * using is_ip_literal to keep IP addresses out of the server name.
 */
#include "subscription/node_parts.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <utility>

#include "platform/crypto.h"

namespace quelt::subscription {

std::optional<node::StandardNode> new_reader_node() {
  // This batch serves only one node; a reader building many nodes passes its own batch to the
  // other overload.
  crypto::UuidBatch ids;
  return new_reader_node(ids);
}

std::optional<node::StandardNode> new_reader_node(crypto::UuidBatch& ids) {
  node::StandardNode node;
  if (!start_reader_node(node, ids)) return std::nullopt;
  return node;
}

bool start_reader_node(node::StandardNode& node, crypto::UuidBatch& ids) {
  auto id = ids.next();
  // When no id is drawn, the node is left as it was, latency included.
  if (!id) return false;
  node.id = std::move(*id);
  node.latency = node::Latency::unknown();
  return true;
}

node::Transport build_transport(std::string_view network, std::optional<std::string> path,
                                std::optional<std::string> host) {
  if (network == "ws" || network == "websocket") {
    node::WebSocket ws{std::move(path).value_or("/"), std::nullopt};
    // Emplaced: an initializer list would copy the host.
    if (host) ws.headers.emplace().emplace("Host", std::move(*host));
    return ws;
  }
  // Both names give Http2, and host and path stay absent when they were not given.
  if (network == "h2" || network == "http") return node::Http2{std::move(host), std::move(path)};
  if (network == "grpc") return node::Grpc{std::move(path).value_or("")};
  if (network == "quic") return node::Quic{};
  if (network == "httpupgrade") {
    return node::HttpUpgrade{std::move(path).value_or("/"), std::move(host)};
  }
  // Any other name, "tcp" and the empty text included, gives plain TCP.
  return node::Tcp{};
}

TlsDefaults protocol_tls_defaults(std::string_view protocol, std::string_view server,
                                  std::optional<std::string> server_name) {
  static constexpr std::array<std::string_view, 6> kTlsProtocols = {
      "hy2", "tuic", "trojan", "anytls", "hysteria2", "shadowtls"};
  TlsDefaults defaults;
  for (std::string_view name : kTlsProtocols) {
    // Names are compared exactly, so "Trojan" does not imply TLS.
    if (protocol == name) defaults.tls_implied = true;
  }
  // A non-empty given server name wins even for a protocol without implied TLS.
  if (server_name && !server_name->empty()) {
    defaults.server_name = std::move(server_name);
  } else if (defaults.tls_implied && !is_ip_literal(server)) {
    defaults.server_name = std::string(server);
  }
  return defaults;
}

bool is_ip_literal(std::string_view text) {
  // inet_pton wants a terminated string; anything longer than the longest
  // IPv6 text cannot be one.
  char buffer[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  // An embedded NUL would cut the text short for inet_pton, so such a text is refused first.
  if (text.find('\0') != std::string_view::npos) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  unsigned char address[16];
  // inet_pton returns 1 only for a valid address, so the bracketed "[::1]" fails both families.
  return inet_pton(AF_INET, buffer, address) == 1 || inet_pton(AF_INET6, buffer, address) == 1;
}

}  // namespace quelt::subscription
