/*
 * Reads the pre-proxy section of a configuration JSON into PreProxyConfig and converts its nodes
 * into StandardNode values. Three field tables, each built once as a function-local static, map
 * JSON keys to members. config_record reads "nodes" through node_record, which reads
 * "reality-opts" through reality_record. to_standard_node lowercases the node type, picks the
 * protocol with protocol_of and the TLS settings with tls_of, and drops unsupported protocols with
 * a warning.
 */
#include "resilience/pre_proxy_config.h"

#include <fmt/format.h>

#include <utility>

#include "platform/json_reader.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::resilience {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::preproxy";

const json::Record<RealityOpts>& reality_record() {
  // Built on first call with thread-safe static initialisation, then reused by every read.
  static const json::Record<RealityOpts> record =
      json::Record<RealityOpts>("struct RealityOpts")
          .field("public-key", &RealityOpts::public_key)
          .field("short-id", &RealityOpts::short_id);
  return record;
}

std::expected<RealityOpts, json::JsonError> read_reality(json::Source& source) {
  return reality_record().read(source);
}

const json::Record<PreProxyNode>& node_record() {
  static const json::Record<PreProxyNode> record =
      json::Record<PreProxyNode>("struct PreProxyNode")
          .field("name", &PreProxyNode::name)
          .field("type", &PreProxyNode::type)
          .field("server", &PreProxyNode::server)
          .field("port", &PreProxyNode::port)
          .field("password", &PreProxyNode::password)
          .field("uuid", &PreProxyNode::uuid)
          .field("flow", &PreProxyNode::flow)
          .field("method", &PreProxyNode::method)
          .alias("cipher")
          .field("network", &PreProxyNode::network)
          .field("tls", &PreProxyNode::tls)
          .field("servername", &PreProxyNode::servername)
          .alias("sni")
          .field("udp", &PreProxyNode::udp)
          .field("skip-cert-verify", &PreProxyNode::skip_cert_verify)
          .field("client-fingerprint", &PreProxyNode::client_fingerprint)
          .field("reality-opts", &PreProxyNode::reality_opts, [](json::Source& source) {
            // Read through read_optional, so the member is an optional; tls_of tests whether it is
            // set.
            return json::read_optional(source, &read_reality);
          });
  return record;
}

std::expected<PreProxyNode, json::JsonError> read_node(json::Source& source) {
  return node_record().read(source);
}

const json::Record<PreProxyConfig>& config_record() {
  static const json::Record<PreProxyConfig> record =
      json::Record<PreProxyConfig>("struct PreProxyConfig")
          .field("enabled", &PreProxyConfig::enabled)
          .field("nodes", &PreProxyConfig::nodes,
                 [](json::Source& source) { return json::read_seq(source, &read_node); })
          .field("forced", &PreProxyConfig::forced);
  return record;
}

// Exact, case-sensitive: "WS" is plain TCP.
node::Transport transport_of(const std::optional<std::string>& network) {
  // Only these exact lowercase values select a transport; an absent network gives TCP, and a
  // WebSocket gets path "/" with no headers.
  if (network == "ws") return node::WebSocket{.path = "/", .headers = std::nullopt};
  if (network == "h2") return node::Http2{};
  if (network == "grpc") return node::Grpc{.service_name = ""};
  return node::Tcp{};
}

std::optional<node::Protocol> protocol_of(const PreProxyNode& n, std::string_view type) {
  // A missing password or uuid becomes an empty string rather than a rejection.
  const std::string password = n.password.value_or("");
  const std::string uuid = n.uuid.value_or("");
  if (type == "ss" || type == "shadowsocks") {
    // When neither "method" nor "cipher" is present, Shadowsocks uses "aes-256-gcm".
    return node::Shadowsocks{.method = n.method.value_or("aes-256-gcm"), .password = password};
  }
  if (type == "hy2" || type == "hysteria2") {
    node::Hysteria2 hysteria2;
    hysteria2.password = password;
    return hysteria2;
  }
  if (type == "tuic") {
    node::TUIC tuic;
    tuic.uuid = uuid;
    tuic.password = password;
    return tuic;
  }
  if (type == "vless") {
    node::VLESS vless;
    vless.uuid = uuid;
    vless.flow = n.flow;
    vless.transport = transport_of(n.network);
    return vless;
  }
  if (type == "vmess") {
    // The VMess alter id is fixed at 0 and its security at "auto"; the JSON cannot change them.
    return node::VMess{
        .uuid = uuid, .alter_id = 0, .security = "auto", .transport = transport_of(n.network)};
  }
  if (type == "trojan") {
    return node::Trojan{.password = password, .transport = transport_of(n.network)};
  }
  // AnyTLS takes no transport, so "network" is ignored for it.
  if (type == "anytls") return node::AnyTLS{.password = password};
  // An unknown type yields nothing, and to_standard_node logs the type and skips the node.
  return std::nullopt;
}

node::TlsConfig tls_of(const PreProxyNode& n) {
  // TLS is off unless "tls" is true, and "skip-cert-verify" defaults to false; the server name and
  // fingerprint are passed as given.
  node::TlsConfig tls{.enabled = n.tls.value_or(false),
                      .server_name = n.servername,
                      .insecure = n.skip_cert_verify.value_or(false),
                      .alpn = std::nullopt,
                      .reality = std::nullopt,
                      .fingerprint = n.client_fingerprint};
  // Reality is set whenever "reality-opts" is present, even with TLS off; a missing public key
  // becomes "".
  if (n.reality_opts) {
    tls.reality = node::RealityConfig{.public_key = n.reality_opts->public_key.value_or(""),
                                      .short_id = n.reality_opts->short_id};
  }
  return tls;
}

}  // namespace

std::expected<PreProxyConfig, json::JsonError> parse_pre_proxy_config(std::string_view text) {
  // read_text parses the whole text and reads the top value with config_record.
  return json::read_text(text, [](json::Source& source) { return config_record().read(source); });
}

std::optional<node::StandardNode> to_standard_node(const PreProxyNode& n) {
  // Lowercasing makes "VLESS" select vless, while the network value keeps exact case.
  const std::string type = unicode::to_lowercase(n.type);
  std::optional<node::Protocol> protocol = protocol_of(n, type);
  if (!protocol) {
    log::warn(kTarget, fmt::format("[PreProxy] 节点 {} 的协议 {} 不支持作前置代理，已跳过"
                                   "（前置代理支持 vless/vmess/ss/trojan/anytls/hysteria2/tuic）",
                                   n.name, type));
    return std::nullopt;
  }
  node::StandardNode out;
  // The id and name depend only on the node name, so two nodes with the same name get the same id.
  out.id = "preproxy-" + n.name;
  out.name = "PreProxy-" + n.name;
  out.server = n.server;
  out.port = n.port;
  out.protocol = std::move(*protocol);
  out.tls = tls_of(n);
  out.group = "PreProxy";
  out.latency = node::Latency::unknown();
  // "udp" goes into extra only when the key is present; an absent key leaves no entry.
  if (n.udp) out.extra.emplace("udp", json::Value(*n.udp));
  return out;
}

}  // namespace quelt::resilience
