/*
 * Converts one sing-box outbound object into a node and tallies the outbounds it cannot use in the
 * caller's skip counts. singbox_outbound_to_node checks the type against the caller's built-in
 * types. convert then requires server and server_port and reads the transport before the protocol
 * variant, which takes it by move. TLS settings, plugin extras and WireGuard addresses follow. The
 * field readers treat a null json::member result, or a value of the wrong kind, as absent.
 */
#include "subscription/singbox_reader.h"

#include <limits>
#include <string>
#include <utility>

#include "platform/ascii_text.h"
#include "platform/log.h"
#include "subscription/clash_values.h"
#include "subscription/node_parts.h"
#include "subscription/reader_json.h"
#include "subscription/reader_log.h"
#include "subscription/ss_plugin.h"

namespace quelt::subscription {
namespace {

// Accepts null so json::member results can be passed straight in; a number is not turned into
// text.
std::optional<std::string> text(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> boolean(const json::Value* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::string text_or(std::optional<std::string> value, std::string_view fallback) {
  return value ? std::move(*value) : std::string(fallback);
}

// A string, or the first element of an array when that is a string.
std::optional<std::string> json_text_or_first(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // An empty array, or one whose first element is not a string, gives nothing; later elements are
  // never consulted.
  if (value->is_array() && !value->empty() && value->front().is_string()) {
    return value->front().get<std::string>();
  }
  return std::nullopt;
}

// Absent when there is no tls object or no "alpn" array; an array without strings gives an empty
// list, which is not the same as absent.
std::optional<std::vector<std::string>> singbox_alpn_list(const json::Value* tls) {
  const json::Value* alpn = tls != nullptr ? json::member(*tls, "alpn") : nullptr;
  if (alpn == nullptr || !alpn->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const json::Value& element : *alpn) {
    if (element.is_string()) names.push_back(element.get<std::string>());
  }
  return names;
}

// The transport of an outbound; nothing for a transport type this client
// does not know (the outbound is then dropped).
std::optional<node::Transport> read_transport(const json::Value& outbound,
                                              const std::string& name) {
  const json::Value* transport = json::member(outbound, "transport");
  const auto type = transport != nullptr ? text(json::member(*transport, "type")) : std::nullopt;
  // No transport object, no type, an empty type and "tcp" all mean plain TCP.
  if (!type || type->empty() || *type == "tcp") return node::Tcp{};

  std::optional<std::string> path;
  // These types carry "path"; gRPC carries "service_name" instead, and both reach build_transport
  // as the path argument.
  if (*type == "ws" || *type == "h2" || *type == "http" || *type == "quic" ||
      *type == "httpupgrade") {
    path = text(json::member(*transport, "path"));
  } else if (*type == "grpc") {
    path = text(json::member(*transport, "service_name"));
  } else {
    log::warn(kParserLogTarget, "⚠ [parser] sing-box transport 类型不支持，丢弃该节点",
              {{"node", name}, {"transport", *type}});
    return std::nullopt;
  }
  // "host" may be a string or a list. Only when it gives nothing are the headers searched for a
  // "Host" key in any letter case, and the first such key with a usable value wins.
  auto host = json_text_or_first(json::member(*transport, "host"));
  if (!host) {
    const json::Value* headers = json::member(*transport, "headers");
    if (headers != nullptr && headers->is_object()) {
      for (const auto& [key, value] : headers->items()) {
        if (!ascii::iequals(key, "host")) continue;
        host = json_text_or_first(&value);
        if (host) break;
      }
    }
  }
  return build_transport(*type, path, host);
}

std::optional<node::Protocol> read_protocol(std::string_view type, const json::Value& outbound,
                                            const std::string& server, node::Transport transport,
                                            const json::Value* tls) {
  // Lambdas, so each protocol reads only the fields it uses; a missing password or uuid becomes
  // empty text rather than refusing the outbound.
  auto password = [&] { return text_or(text(json::member(outbound, "password")), ""); };
  auto uuid = [&] { return text_or(text(json::member(outbound, "uuid")), ""); };
  if (type == "shadowsocks") {
    return node::Shadowsocks{text_or(text(json::member(outbound, "method")), kDefaultSsMethod),
                             password()};
  }
  if (type == "vmess") {
    const auto alter_id =
        json::non_negative_integer(json::member(outbound, "alter_id")).value_or(0);
    // alter_id is masked to its low 32 bits; a missing or negative one gives 0.
    return node::VMess{uuid(), static_cast<std::uint32_t>(alter_id & 0xFFFFFFFFu),
                       text_or(text(json::member(outbound, "method")), kDefaultVmessSecurity),
                       std::move(transport)};
  }
  if (type == "vless") {
    return node::VLESS{uuid(), text(json::member(outbound, "flow")), std::nullopt,
                       std::move(transport)};
  }
  if (type == "trojan") return node::Trojan{password(), std::move(transport)};
  if (type == "hysteria2") {
    const json::Value* obfs = json::member(outbound, "obfs");
    node::Hysteria2 hy2;
    hy2.password = password();
    hy2.obfs = obfs != nullptr ? text(json::member(*obfs, "type")) : std::nullopt;
    hy2.obfs_password = obfs != nullptr ? text(json::member(*obfs, "password")) : std::nullopt;
    const json::Value* up = json::member(outbound, "up_mbps");
    const json::Value* down = json::member(outbound, "down_mbps");
    if (up != nullptr) hy2.up_mbps = json_bandwidth_mbps(*up);
    if (down != nullptr) hy2.down_mbps = json_bandwidth_mbps(*down);
    return hy2;
  }
  if (type == "tuic") {
    node::TUIC tuic;
    tuic.uuid = uuid();
    tuic.password = password();
    const json::Value* congestion = json::member(outbound, "congestion_control");
    // "congestion_control" wins by presence: if it exists but is not a string, the field stays
    // absent and "congestion" is not read.
    tuic.congestion =
        text(congestion != nullptr ? congestion : json::member(outbound, "congestion"));
    tuic.disable_sni = boolean(json::member(outbound, "disable_sni"));
    tuic.reduce_rtt = boolean(json::member(outbound, "reduce_rtt"));
    tuic.udp_relay_mode = text(json::member(outbound, "udp_relay_mode"));
    return tuic;
  }
  if (type == "wireguard") {
    node::WireGuard wg;
    wg.private_key = text_or(text(json::member(outbound, "private_key")), "");
    wg.peer_public_key = text_or(text(json::member(outbound, "peer_public_key")), "");
    wg.pre_shared_key = text(json::member(outbound, "pre_shared_key"));
    if (const json::Value* reserved = json::member(outbound, "reserved")) {
      wg.reserved = json_reserved(*reserved);
    }
    const auto mtu = json::non_negative_integer(json::member(outbound, "mtu"));
    // An MTU above 65535 is ignored rather than truncated.
    if (mtu && *mtu <= std::numeric_limits<std::uint16_t>::max()) {
      wg.mtu = static_cast<std::uint16_t>(*mtu);
    }
    return wg;
  }
  if (type == "shadowtls") {
    const auto version = json::non_negative_integer(json::member(outbound, "version"));
    const auto host = tls != nullptr ? text(json::member(*tls, "server_name")) : std::nullopt;
    // The version keeps its low 8 bits and is 3 when missing; the third field takes the TLS
    // server_name, else the outbound's server.
    return node::ShadowTLS{static_cast<std::uint8_t>(version ? (*version & 0xFF) : 3), password(),
                           text_or(host, server)};
  }
  if (type == "anytls") return node::AnyTLS{password()};
  // Any other type gives nothing, and the caller counts it as unsupported.
  return std::nullopt;
}

node::TlsConfig read_tls(const json::Value* tls, std::string_view type, const std::string& server) {
  // "enabled" must be the boolean true; a text "true" leaves TLS to the protocol defaults.
  const bool enabled = tls != nullptr && boolean(json::member(*tls, "enabled")) == true;
  const auto server_name = tls != nullptr ? text(json::member(*tls, "server_name")) : std::nullopt;
  const TlsDefaults defaults = protocol_tls_defaults(type, server, server_name);
  node::TlsConfig out;
  out.enabled = enabled || defaults.tls_implied;
  // The server becomes the SNI only when TLS was enabled explicitly, no server_name was given, and
  // the server is not an IP literal.
  if (enabled && !server_name && !is_ip_literal(server)) {
    out.server_name = server;
  } else {
    out.server_name = defaults.server_name;
  }
  // Without a tls object, insecure, ALPN, REALITY and fingerprint keep their defaults.
  if (tls == nullptr) return out;
  out.insecure = boolean(json::member(*tls, "insecure")) == true;
  out.alpn = singbox_alpn_list(tls);
  if (const json::Value* reality = json::member(*tls, "reality")) {
    out.reality = json_reality_config(*reality);
  }
  if (const json::Value* utls = json::member(*tls, "utls"))
    out.fingerprint = text(json::member(*utls, "fingerprint"));
  return out;
}

// The first IPv4 and the first IPv6 interface address of a WireGuard
// outbound, as written (prefix lengths kept).
void fill_wireguard_addresses(const json::Value& outbound, const std::string& name,
                              std::map<std::string, json::Value>& extra) {
  const json::Value* addresses = json::member(outbound, "local_address");
  // "local_address" is preferred whenever it is present, even if it holds no usable string.
  if (addresses == nullptr) addresses = json::member(outbound, "address");
  std::vector<std::string> list;
  if (addresses != nullptr && addresses->is_string()) {
    list.push_back(addresses->get<std::string>());
  } else if (addresses != nullptr && addresses->is_array()) {
    for (const json::Value& element : *addresses) {
      if (element.is_string()) list.push_back(element.get<std::string>());
    }
  }
  for (std::string& address : list) {
    const char* key = address.find(':') != std::string::npos ? "ipv6" : "ip";
    extra.emplace(key, std::move(address));
  }
  // The node is still returned without addresses; only a WARN line records the gap.
  if (!extra.contains("ip") && !extra.contains("ipv6")) {
    log::warn(kParserLogTarget, "⚠ [parser] sing-box WG outbound 缺 local_address，该节点无法出站",
              {{"node", name}});
  }
}

std::optional<node::StandardNode> convert(const json::Value& outbound, const std::string& type) {
  auto server = text(json::member(outbound, "server"));
  const auto port = json_port(outbound, "server_port");
  if (!server || !port) return std::nullopt;
  // The type is used as the name when "tag" is missing or not a string.
  std::string name = text_or(text(json::member(outbound, "tag")), type);

  auto transport = read_transport(outbound, name);
  if (!transport) return std::nullopt;
  const json::Value* tls = json::member(outbound, "tls");
  auto protocol = read_protocol(type, outbound, *server, std::move(*transport), tls);
  if (!protocol) return std::nullopt;

  auto node = new_reader_node();
  if (!node) return std::nullopt;
  node->tls = read_tls(tls, type, *server);
  if (auto plugin = text(json::member(outbound, "plugin")); plugin && !plugin->empty()) {
    const std::string options = text_or(text(json::member(outbound, "plugin_opts")), "");
    // Plugin and options are joined as "plugin;options" for parse_ss_plugin, and its result
    // replaces extra.
    node->extra = parse_ss_plugin(*plugin + ";" + options, name);
  }
  // Runs after the plugin step, so WireGuard addresses are added to whatever extra the plugin
  // left.
  if (type == "wireguard") fill_wireguard_addresses(outbound, name, node->extra);
  node->name = std::move(name);
  node->server = std::move(*server);
  node->port = *port;
  node->protocol = std::move(*protocol);
  return node;
}

}  // namespace

std::optional<node::StandardNode> singbox_outbound_to_node(
    const json::Value& outbound, std::span<const std::string_view> builtin_types,
    SingBoxSkipCounts& counts) {
  // A non-object or an empty object is treated like one without "type".
  const auto type = outbound.is_object() && !outbound.empty() ? text(json::member(outbound, "type"))
                                                              : std::nullopt;
  if (!type) {
    ++counts.skipped_unsupported;
    log::debug(kParserLogTarget, "[SubscriptionParser] sing-box outbound 缺 type 字段，跳过");
    return std::nullopt;
  }
  // Built-in types are counted as internal, not unsupported, and are skipped before any
  // conversion.
  for (std::string_view builtin : builtin_types) {
    if (*type != builtin) continue;
    ++counts.skipped_internal;
    log::debug(kParserLogTarget, "→ sing-box 内置 outbound，跳过（非代理节点）",
               {{"outbound_type", *type}});
    return std::nullopt;
  }
  auto node = convert(outbound, *type);
  if (!node) {
    // Every failure inside convert lands here and is counted as unsupported, so missing fields and
    // unknown protocols share one counter.
    ++counts.skipped_unsupported;
    log::warn(kParserLogTarget, "⚠ sing-box outbound 转换失败（字段缺失或协议不支持）",
              {{"outbound_type", *type}});
  }
  return node;
}

}  // namespace quelt::subscription
