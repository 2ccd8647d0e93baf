#include "subscription/clash_reader.h"

#include <array>
#include <iterator>
#include <limits>
#include <utility>

#include "node/node_helpers.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "subscription/clash_values.h"
#include "subscription/node_parts.h"
#include "subscription/reader_log.h"
#include "subscription/reader_text.h"

namespace quelt::subscription {
namespace {

// Keys copied into `extra` as they stand, for the engine configuration
// writer to pass on.
constexpr std::array<std::string_view, 10> kPassThroughKeys = {
    "packet-encoding", "xudp", "udp-over-tcp", "ports", "hop-interval", "ip", "ipv6", "smux", "tfo",
    "ip-version"};

template <class J>
std::optional<std::uint16_t> clash_port(const J* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return parse_decimal_u16(value->template get_ref<const std::string&>());
  const auto number = yaml_unsigned(value);
  if (!number || *number > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

// Full Unicode lower-casing; the ASCII types every document uses skip ICU.
std::string lower_type(std::string_view type) {
  std::string out(type);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return unicode::to_lowercase(type);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string text_or(std::optional<std::string> text, std::string_view fallback) {
  return text ? std::move(*text) : std::string(fallback);
}

// A text that counts only when it is not empty.
template <class J>
std::optional<std::string> non_empty_text(const J* value) {
  auto text = yaml_text(value);
  if (text && text->empty()) return std::nullopt;
  return text;
}

template <class J>
std::optional<bool> yaml_bool(const J* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->template get<bool>();
}

// The fields every protocol reads, taken once.
struct CommonFields {
  std::optional<std::string> uuid;
  std::optional<std::string> password;
  std::optional<std::string> cipher;
  node::Transport transport;
};

template <class J>
std::optional<node::Protocol> read_protocol(std::string_view type, const J& entry,
                                            const std::string& server, CommonFields& common) {
  if (type == "ss" || type == "shadowsocks") {
    return node::Shadowsocks{text_or(std::move(common.cipher), kDefaultSsMethod),
                             text_or(std::move(common.password), "")};
  }
  if (type == "ssr" || type == "shadowsocksr") {
    node::ShadowsocksR ssr;
    ssr.method = text_or(std::move(common.cipher), "");
    ssr.password = text_or(std::move(common.password), "");
    ssr.protocol = text_or(yaml_text(yaml_member(entry, "protocol")), "origin");
    ssr.protocol_param = non_empty_text(yaml_member_or(entry, "protocol-param", "protocolparam"));
    ssr.obfs = text_or(yaml_text(yaml_member(entry, "obfs")), "plain");
    ssr.obfs_param = non_empty_text(yaml_member_or(entry, "obfs-param", "obfsparam"));
    return ssr;
  }
  if (type == "vmess") {
    const auto alter_id = yaml_unsigned(yaml_member(entry, "alterId")).value_or(0);
    return node::VMess{
        text_or(std::move(common.uuid), ""), static_cast<std::uint32_t>(alter_id & 0xFFFFFFFFu),
        text_or(std::move(common.cipher), kDefaultVmessSecurity), std::move(common.transport)};
  }
  if (type == "vless") {
    return node::VLESS{text_or(std::move(common.uuid), ""), yaml_text(yaml_member(entry, "flow")),
                       node::normalize_none(yaml_text(yaml_member(entry, "encryption"))),
                       std::move(common.transport)};
  }
  if (type == "trojan") {
    return node::Trojan{text_or(std::move(common.password), ""), std::move(common.transport)};
  }
  if (type == "hysteria2" || type == "hy2") {
    node::Hysteria2 hy2;
    hy2.password = hysteria2_password_or_auth(common.password, entry).value_or("");
    hy2.obfs = yaml_text(yaml_member(entry, "obfs"));
    hy2.obfs_password = yaml_text(yaml_member(entry, "obfs-password"));
    hy2.up_mbps = clash_bandwidth_mbps(yaml_member(entry, "up"));
    hy2.down_mbps = clash_bandwidth_mbps(yaml_member(entry, "down"));
    return hy2;
  }
  if (type == "tuic") {
    node::TUIC tuic;
    tuic.uuid = text_or(std::move(common.uuid), "");
    tuic.password = text_or(std::move(common.password), "");
    tuic.congestion = yaml_text(yaml_member(entry, "congestion-controller"));
    tuic.disable_sni = yaml_bool(yaml_member(entry, "disable-sni"));
    tuic.reduce_rtt = yaml_bool(yaml_member(entry, "reduce-rtt"));
    tuic.udp_relay_mode = yaml_text(yaml_member(entry, "udp-relay-mode"));
    return tuic;
  }
  if (type == "wireguard" || type == "wg") {
    node::WireGuard wg;
    wg.private_key = text_or(yaml_text(yaml_member(entry, "private-key")), "");
    wg.peer_public_key = text_or(yaml_text(yaml_member(entry, "public-key")), "");
    wg.pre_shared_key = yaml_text(yaml_member(entry, "preshared-key"));
    wg.reserved = clash_reserved(yaml_member(entry, "reserved"));
    const auto mtu = yaml_unsigned(yaml_member(entry, "mtu"));
    if (mtu && *mtu <= std::numeric_limits<std::uint16_t>::max()) {
      wg.mtu = static_cast<std::uint16_t>(*mtu);
    }
    return wg;
  }
  if (type == "shadowtls") {
    const auto version = yaml_unsigned(yaml_member(entry, "version"));
    return node::ShadowTLS{static_cast<std::uint8_t>(version ? (*version & 0xFF) : 3),
                           text_or(std::move(common.password), ""),
                           text_or(yaml_text(yaml_member(entry, "host")), server)};
  }
  if (type == "anytls") return node::AnyTLS{text_or(std::move(common.password), "")};
  return std::nullopt;
}

template <class J>
node::TlsConfig read_tls(const J& entry, std::string_view type, const std::string& server,
                         const std::optional<std::string>& sni) {
  const bool tls_key = yaml_bool(yaml_member(entry, "tls")) == true;
  const TlsDefaults defaults = protocol_tls_defaults(type, server, sni);
  node::TlsConfig tls;
  tls.enabled = tls_key || defaults.tls_implied;
  if (tls_key && !sni && !is_ip_literal(server)) {
    tls.server_name = server;
  } else {
    tls.server_name = defaults.server_name;
  }
  // Only an explicit request turns certificate checks off: a TLS entry that
  // says nothing about it is verified like any other.
  tls.insecure = yaml_truthy(yaml_member(entry, "skip-cert-verify")).value_or(false);
  tls.alpn = clash_alpn_list(yaml_member(entry, "alpn"));
  tls.reality = clash_reality_opts(yaml_member(entry, "reality-opts"));
  tls.fingerprint = yaml_text(yaml_member(entry, "client-fingerprint"));
  return tls;
}

// The text of a string member, moved out of the item: the item is read
// once, so its long texts (names, hosts, keys) need not be copied.
template <class J>
std::optional<std::string> take_text(J* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::move(value->template get_ref<std::string&>());
}

using PluginLine = ClashProxyCollector::PluginLine;

void log_plugin(const PluginLine& line) {
  log::info(kParserLogTarget, "[parser] Clash 插件已解析进 extra",
            {{"node", line.node}, {"plugin", line.plugin}});
}

// Moves what it keeps out of the entry.
template <class J>
void fill_extra(J& entry, const std::string& name,
                std::map<std::string, json::Value>& extra, std::vector<PluginLine>& plugin_lines) {
  if (auto plugin = non_empty_text(yaml_member(entry, "plugin"))) {
    plugin_lines.push_back(PluginLine{name, *plugin});
    J* options = yaml_member_to_take(entry, "plugin-opts");
    extra.emplace("plugin-opts",
                  options != nullptr ? json::Value(std::move(*options)) : json::Value::object());
    extra.emplace("plugin", std::move(*plugin));
  }
  for (std::string_view key : kPassThroughKeys) {
    J* value = yaml_member_to_take(entry, key);
    if (value == nullptr || value->is_null()) continue;
    extra.emplace(std::string(key), json::Value(std::move(*value)));
  }
  if (!extra.contains("ports")) {
    J* hop_ports = yaml_member_to_take(entry, "hop-ports");
    if (hop_ports != nullptr && !hop_ports->is_null()) {
      extra.emplace("ports", json::Value(std::move(*hop_ports)));
    }
  }
}

template <class J>
std::string failure_label(const J& item) {
  const auto name = yaml_text(yaml_member(item, "name"));
  const auto type = yaml_text(yaml_member(item, "type"));
  return name.value_or("?") + "(" + type.value_or("?") + ")";
}

// Fills `node`, default-constructed where it is kept, from one item,
// which it consumes; the plugin line it would log goes to plugin_lines.
// False when the item gives no node (`node` is then to be dropped). The
// name and type stay in the item until it is sure to give a node, for the
// failure label of one that does not.
template <class J>
bool read_node(J& item, crypto::UuidBatch& ids, std::vector<PluginLine>& plugin_lines,
               node::StandardNode& node) {
  if (!item.is_object()) return false;
  J* name = yaml_member_to_take(item, "name");
  if (name == nullptr || !name->is_string()) return false;
  J* server_value = yaml_member_to_take(item, "server");
  if (server_value == nullptr || !server_value->is_string()) return false;
  std::string& server = server_value->template get_ref<std::string&>();
  const auto port = clash_port(yaml_member(item, "port"));
  if (!port) return false;
  const auto raw_type = yaml_text(yaml_member(item, "type"));
  if (!raw_type) return false;
  const std::string type = lower_type(*raw_type);

  const auto sni = yaml_text(yaml_member_or(item, "sni", "servername"));
  const std::string network = text_or(yaml_text(yaml_member(item, "network")), "tcp");
  CommonFields common;
  common.uuid = take_text(yaml_member_to_take(item, "uuid"));
  common.password = take_text(yaml_member_to_take(item, "password"));
  common.cipher = take_text(yaml_member_to_take(item, "cipher"));
  auto path = yaml_text(yaml_member_or(item, "ws-path", "path"));
  ClashTransportOpts options = clash_transport_opts(item, network);
  if (options.path) path = std::move(options.path);
  common.transport = build_transport(network, path, options.host);

  auto protocol = read_protocol(type, item, server, common);
  if (!protocol) return false;

  if (!start_reader_node(node, ids)) return false;
  node.tls = read_tls(item, type, server, sni);
  node.name = std::move(name->template get_ref<std::string&>());
  fill_extra(item, node.name, node.extra, plugin_lines);
  node.server = std::move(server);
  node.port = *port;
  node.protocol = std::move(*protocol);
  return true;
}

}  // namespace

std::optional<node::StandardNode> clash_proxy_to_node(const json::Value& item) {
  std::vector<PluginLine> plugin_lines;
  crypto::UuidBatch ids;
  json::Value copy = item;
  node::StandardNode node;
  if (!read_node(copy, ids, plugin_lines, node)) return std::nullopt;
  for (const PluginLine& line : plugin_lines) log_plugin(line);
  return node;
}

// No room is reserved ahead for one node per item: a document of many tiny
// items would ask for far more memory than its text holds.
void ClashProxyCollector::add(json::Value&& item) { add_item(item); }
void ClashProxyCollector::add(json::OrderedValue&& item) { add_item(item); }

template <class J>
void ClashProxyCollector::add_item(J& item) {
  ++items_;
  // Built in its place: a node is large, and moving each one in costs more
  // than dropping the odd failed one.
  if (read_node(item, ids_, plugin_lines_, nodes_.emplace_back())) return;
  nodes_.pop_back();
  failure_labels_.push_back(failure_label(item));
}

std::vector<node::StandardNode> ClashProxyCollector::finish(
    std::vector<std::string>& failure_labels) {
  for (const PluginLine& line : plugin_lines_) log_plugin(line);
  plugin_lines_.clear();
  failure_labels.insert(failure_labels.end(), std::make_move_iterator(failure_labels_.begin()),
                        std::make_move_iterator(failure_labels_.end()));
  failure_labels_.clear();
  items_ = 0;
  return std::exchange(nodes_, {});
}

std::vector<node::StandardNode> read_clash_proxies(std::span<const json::Value> items,
                                                   std::vector<std::string>& failure_labels) {
  ClashProxyCollector collector;
  for (const json::Value& item : items) collector.add(json::Value(item));
  return collector.finish(failure_labels);
}

std::vector<node::StandardNode> take_clash_proxies(json::OrderedValue::array_t&& items,
                                                   std::vector<std::string>& failure_labels) {
  ClashProxyCollector collector;
  for (json::OrderedValue& item : items) collector.add(std::move(item));
  items.clear();
  return collector.finish(failure_labels);
}

}  // namespace quelt::subscription
