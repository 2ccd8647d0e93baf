#include "subscription/clash_reader.h"

#include <algorithm>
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
constexpr std::array<ClashKey, 10> kPassThroughKeys = {
    ClashKey::PacketEncoding, ClashKey::Xudp,        ClashKey::UdpOverTcp,
    ClashKey::Ports,          ClashKey::HopInterval, ClashKey::Ip,
    ClashKey::Ipv6,           ClashKey::Smux,        ClashKey::Tfo,
    ClashKey::IpVersion};

std::optional<std::uint16_t> clash_port(yaml::Node value) {
  if (value.is_string()) return parse_decimal_u16(value.text());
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

std::string text_or(yaml::Node value, std::string_view fallback) {
  return std::string(yaml_text_or(value, fallback));
}

// A text that counts only when it is not empty.
std::optional<std::string> non_empty_text(yaml::Node value) {
  if (value.text().empty()) return std::nullopt;
  return std::string(value.text());
}

std::optional<bool> yaml_bool(yaml::Node value) {
  if (!value.is(yaml::Node::Kind::Bool)) return std::nullopt;
  return value.boolean();
}

std::optional<node::Protocol> read_protocol(std::string_view type, const ClashEntry& entry,
                                            std::string_view server, node::Transport& transport) {
  if (type == "ss" || type == "shadowsocks") {
    return node::Shadowsocks{text_or(entry[ClashKey::Cipher], kDefaultSsMethod),
                             text_or(entry[ClashKey::Password], "")};
  }
  if (type == "ssr" || type == "shadowsocksr") {
    node::ShadowsocksR ssr;
    ssr.method = text_or(entry[ClashKey::Cipher], "");
    ssr.password = text_or(entry[ClashKey::Password], "");
    ssr.protocol = text_or(entry[ClashKey::Protocol], "origin");
    ssr.protocol_param =
        non_empty_text(entry.either(ClashKey::ProtocolParam, ClashKey::ProtocolParamUnhyphenated));
    ssr.obfs = text_or(entry[ClashKey::Obfs], "plain");
    ssr.obfs_param =
        non_empty_text(entry.either(ClashKey::ObfsParam, ClashKey::ObfsParamUnhyphenated));
    return ssr;
  }
  if (type == "vmess") {
    const auto alter_id = yaml_unsigned(entry[ClashKey::AlterId]).value_or(0);
    return node::VMess{
        text_or(entry[ClashKey::Uuid], ""), static_cast<std::uint32_t>(alter_id & 0xFFFFFFFFu),
        text_or(entry[ClashKey::Cipher], kDefaultVmessSecurity), std::move(transport)};
  }
  if (type == "vless") {
    return node::VLESS{text_or(entry[ClashKey::Uuid], ""), yaml_text(entry[ClashKey::Flow]),
                       node::normalize_none(yaml_text(entry[ClashKey::Encryption])),
                       std::move(transport)};
  }
  if (type == "trojan") {
    return node::Trojan{text_or(entry[ClashKey::Password], ""), std::move(transport)};
  }
  if (type == "hysteria2" || type == "hy2") {
    node::Hysteria2 hy2;
    hy2.password =
        std::string(hysteria2_password_or_auth(entry[ClashKey::Password], entry[ClashKey::Auth]));
    hy2.obfs = yaml_text(entry[ClashKey::Obfs]);
    hy2.obfs_password = yaml_text(entry[ClashKey::ObfsPassword]);
    hy2.up_mbps = clash_bandwidth_mbps(entry[ClashKey::Up]);
    hy2.down_mbps = clash_bandwidth_mbps(entry[ClashKey::Down]);
    return hy2;
  }
  if (type == "tuic") {
    node::TUIC tuic;
    tuic.uuid = text_or(entry[ClashKey::Uuid], "");
    tuic.password = text_or(entry[ClashKey::Password], "");
    tuic.congestion = yaml_text(entry[ClashKey::CongestionController]);
    tuic.disable_sni = yaml_bool(entry[ClashKey::DisableSni]);
    tuic.reduce_rtt = yaml_bool(entry[ClashKey::ReduceRtt]);
    tuic.udp_relay_mode = yaml_text(entry[ClashKey::UdpRelayMode]);
    return tuic;
  }
  if (type == "wireguard" || type == "wg") {
    node::WireGuard wg;
    wg.private_key = text_or(entry[ClashKey::PrivateKey], "");
    wg.peer_public_key = text_or(entry[ClashKey::PublicKey], "");
    wg.pre_shared_key = yaml_text(entry[ClashKey::PresharedKey]);
    wg.reserved = clash_reserved(entry[ClashKey::Reserved]);
    const auto mtu = yaml_unsigned(entry[ClashKey::Mtu]);
    if (mtu && *mtu <= std::numeric_limits<std::uint16_t>::max()) {
      wg.mtu = static_cast<std::uint16_t>(*mtu);
    }
    return wg;
  }
  if (type == "shadowtls") {
    const auto version = yaml_unsigned(entry[ClashKey::Version]);
    return node::ShadowTLS{static_cast<std::uint8_t>(version ? (*version & 0xFF) : 3),
                           text_or(entry[ClashKey::Password], ""),
                           text_or(entry[ClashKey::Host], server)};
  }
  if (type == "anytls") return node::AnyTLS{text_or(entry[ClashKey::Password], "")};
  return std::nullopt;
}

node::TlsConfig read_tls(const ClashEntry& entry, std::string_view type, std::string_view server,
                         std::optional<std::string> sni) {
  const bool tls_key = yaml_bool(entry[ClashKey::Tls]) == true;
  const bool sni_given = sni.has_value();
  TlsDefaults defaults = protocol_tls_defaults(type, server, std::move(sni));
  node::TlsConfig tls;
  tls.enabled = tls_key || defaults.tls_implied;
  if (tls_key && !sni_given && !is_ip_literal(server)) {
    tls.server_name = std::string(server);
  } else {
    tls.server_name = std::move(defaults.server_name);
  }
  // Only an explicit request turns certificate checks off: a TLS entry that
  // says nothing about it is verified like any other.
  tls.insecure = yaml_truthy(entry[ClashKey::SkipCertVerify]).value_or(false);
  tls.alpn = clash_alpn_list(entry[ClashKey::Alpn]);
  tls.reality = clash_reality_opts(entry[ClashKey::RealityOpts]);
  tls.fingerprint = yaml_text(entry[ClashKey::ClientFingerprint]);
  return tls;
}

using PluginLine = ClashProxyCollector::PluginLine;

void log_plugin(const PluginLine& line) {
  log::info(kParserLogTarget, "[parser] Clash 插件已解析进 extra",
            {{"node", line.node}, {"plugin", line.plugin}});
}

void fill_extra(const ClashEntry& entry, const std::string& name,
                std::map<std::string, json::Value>& extra, std::vector<PluginLine>& plugin_lines) {
  if (auto plugin = non_empty_text(entry[ClashKey::Plugin])) {
    // Held only for a log that would write it: a list of thousands of
    // plugin entries would otherwise copy every name for nothing.
    if (log::enabled(log::Level::Info, kParserLogTarget)) {
      plugin_lines.push_back(PluginLine{name, *plugin});
    }
    const yaml::Node options = entry[ClashKey::PluginOpts];
    extra.emplace("plugin-opts", options ? options.to_json() : json::Value::object());
    extra.emplace("plugin", std::move(*plugin));
  }
  for (const ClashKey key : kPassThroughKeys) {
    const yaml::Node value = entry[key];
    if (value.kind() == yaml::Node::Kind::Null) continue;
    extra.emplace(std::string(clash_key_text(key)), value.to_json());
  }
  if (!extra.contains("ports")) {
    const yaml::Node hop_ports = entry[ClashKey::HopPorts];
    if (hop_ports.kind() != yaml::Node::Kind::Null) extra.emplace("ports", hop_ports.to_json());
  }
}

std::string failure_label(const ClashEntry& entry) {
  const std::string_view name = yaml_text_or(entry[ClashKey::Name], "?");
  const std::string_view type = yaml_text_or(entry[ClashKey::Type], "?");
  std::string label;
  label.reserve(name.size() + type.size() + 2);
  label.append(name).append("(").append(type).append(")");
  return label;
}

// Fills `node`, default-constructed where it is kept, from one entry; the
// plugin line it would log goes to plugin_lines. False when the entry gives
// no node (`node` is then to be dropped). Nothing is copied out of the
// entry before it is known to give a node's essentials.
bool read_node(const ClashEntry& entry, crypto::UuidBatch& ids,
               std::vector<PluginLine>& plugin_lines, node::StandardNode& node) {
  const yaml::Node name = entry[ClashKey::Name];
  if (!name.is_string()) return false;
  const yaml::Node server_value = entry[ClashKey::Server];
  if (!server_value.is_string()) return false;
  const std::string_view server = server_value.text();
  const auto port = clash_port(entry[ClashKey::Port]);
  if (!port) return false;
  const yaml::Node raw_type = entry[ClashKey::Type];
  if (!raw_type.is_string()) return false;
  const std::string type = lower_type(raw_type.text());

  std::string_view network = yaml_text_or(entry[ClashKey::Network], "tcp");
  // The engine writes an HTTP upgrade transport as a WebSocket entry whose
  // options say so; read as plain WebSocket it would never connect.
  if ((network == "ws" || network == "websocket") &&
      yaml_truthy(entry[ClashKey::WsOpts].member("v2ray-http-upgrade")) == true) {
    network = "httpupgrade";
  }
  ClashTransportOpts options = clash_transport_opts(entry, network);
  if (!options.path) options.path = yaml_text(entry.either(ClashKey::WsPath, ClashKey::Path));
  node::Transport transport =
      build_transport(network, std::move(options.path), std::move(options.host));

  auto protocol = read_protocol(type, entry, server, transport);
  if (!protocol) return false;

  if (!start_reader_node(node, ids)) return false;
  node.tls =
      read_tls(entry, type, server, yaml_text(entry.either(ClashKey::Sni, ClashKey::Servername)));
  node.name = std::string(name.text());
  fill_extra(entry, node.name, node.extra, plugin_lines);
  node.server = std::string(server);
  node.port = *port;
  node.protocol = std::move(*protocol);
  return true;
}

}  // namespace

std::optional<node::StandardNode> clash_proxy_to_node(const json::Value& item) {
  std::vector<PluginLine> plugin_lines;
  crypto::UuidBatch ids;
  const yaml::Tree tree = yaml::Tree::from_json(item);
  node::StandardNode node;
  if (!read_node(ClashEntry(tree.root()), ids, plugin_lines, node)) return std::nullopt;
  for (const PluginLine& line : plugin_lines) log_plugin(line);
  return node;
}

// A proxy entry takes a few hundred bytes of YAML and its node some 700
// bytes of memory. Room for one node per kEntryBytes of the document spares
// the regrowth of the node list, which moves every node built so far. Room
// never written costs address space only; it follows the text's size, not a
// count of items (a document of many tiny items would ask for far more
// memory than its text holds), is bounded by kMaxReservedNodes, and finish()
// gives it back when the document held far fewer proxies.
constexpr std::size_t kEntryBytes = 256;
constexpr std::size_t kMaxReservedNodes = 65536;

ClashProxyCollector::ClashProxyCollector(std::size_t document_bytes) {
  nodes_.reserve(std::min(document_bytes / kEntryBytes, kMaxReservedNodes));
}

void ClashProxyCollector::add(const yaml::Node& item) {
  ++items_;
  // Built in its place: a node is large, and moving each one in costs more
  // than dropping the odd failed one.
  const ClashEntry entry(item);
  if (read_node(entry, ids_, plugin_lines_, nodes_.emplace_back())) return;
  nodes_.pop_back();
  failure_labels_.push_back(failure_label(entry));
}

std::vector<node::StandardNode> ClashProxyCollector::finish(
    std::vector<std::string>& failure_labels) {
  for (const PluginLine& line : plugin_lines_) log_plugin(line);
  plugin_lines_.clear();
  failure_labels.insert(failure_labels.end(), std::make_move_iterator(failure_labels_.begin()),
                        std::make_move_iterator(failure_labels_.end()));
  failure_labels_.clear();
  items_ = 0;
  if (nodes_.capacity() / 2 > nodes_.size()) nodes_.shrink_to_fit();
  return std::exchange(nodes_, {});
}

std::vector<node::StandardNode> read_clash_proxies(std::span<const json::Value> items,
                                                   std::vector<std::string>& failure_labels) {
  ClashProxyCollector collector;
  for (const json::Value& item : items) {
    const yaml::Tree tree = yaml::Tree::from_json(item);
    collector.add(tree.root());
  }
  return collector.finish(failure_labels);
}

}  // namespace quelt::subscription
