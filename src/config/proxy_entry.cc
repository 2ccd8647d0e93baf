/*
 * Turns one StandardNode into one mihomo proxy object. node_to_mihomo_proxy refuses informational
 * endpoints and writes the common keys. It then hands off to add_protocol_keys, whose per-protocol
 * helpers either repair a bad value with a warning or return a refusal that ends the build.
 * Transport keys follow only for protocols that carry a transport, then the TLS keys, then
 * add_pass_through_keys, which fills only keys still unset so nothing written earlier is
 * overwritten. The exported checks for Shadowsocks 2022 keys, plugin options and port lists are
 * also used along the way, and no state is kept between calls.
 */
#include "config/proxy_entry.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "config/ip_text.h"
#include "config/wireguard_entry.h"
#include "node/node_helpers.h"
#include "node/vless_encryption.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::config {
namespace {

constexpr std::string_view kTarget = "proxy_config::mihomo";
constexpr std::string_view kTlsPolicyTarget = "proxy_config::tls_policy";

using Refusal = std::unexpected<std::string>;

// Accepted VMess cipher values; add_vmess rewrites anything else to "auto" with a warning instead
// of refusing the node.
constexpr std::array<std::string_view, 6> kVmessCiphers = {
    "auto", "none", "zero", "aes-128-cfb", "aes-128-gcm", "chacha20-poly1305"};
// Accepted SSR protocol names, checked after an empty protocol has defaulted to "origin"; any
// other name refuses the node.
constexpr std::array<std::string_view, 6> kSsrProtocols = {"origin",          "auth_sha1_v4",
                                                           "auth_aes128_md5", "auth_aes128_sha1",
                                                           "auth_chain_a",    "auth_chain_b"};
// Accepted SSR obfs names, checked after an empty obfs has defaulted to "plain"; any other name
// refuses the node.
constexpr std::array<std::string_view, 6> kSsrObfs = {
    "plain",       "http_simple",        "http_post",
    "random_head", "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"};

// The vision flow and its longer variants (xtls-rprx-vision-udp443) are the
// only long flows mihomo loads.
constexpr std::string_view kVisionFlow = "xtls-rprx-vision";

// Keys the subscription readers leave in `extra` for the engine, in the
// order they are copied.
constexpr std::array<std::string_view, 10> kPassThroughKeys = {
    "packet-encoding", "xudp", "udp-over-tcp", "ports", "hop-interval", "ip", "ipv6", "smux", "tfo",
    "ip-version"};

// Upper bound on the '/'- or ','-separated segments in check_port_list, counted before empty
// segments are skipped, so "1,,2" already uses three.
constexpr std::size_t kMaxPortSegments = 28;

// Linear scan; the sets hold six entries, so a lookup costs at most six comparisons.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view value) {
  for (std::string_view item : set) {
    if (item == value) return true;
  }
  return false;
}

// An absent value and an empty string both count as not set, so optional keys are written only
// with real content.
bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

// Protocols that cannot work without TLS: the subscription's "tls: false"
// is a reader's mistake, not the server's setup.
bool forces_tls(const node::Protocol& protocol) {
  return std::holds_alternative<node::Trojan>(protocol) ||
         std::holds_alternative<node::Hysteria2>(protocol) ||
         std::holds_alternative<node::TUIC>(protocol) ||
         std::holds_alternative<node::ShadowTLS>(protocol) ||
         std::holds_alternative<node::AnyTLS>(protocol);
}

// Hysteria2 and TUIC ride on QUIC; add_tls_keys gives them alpn ["h3"] when the subscription lists
// none.
bool runs_over_quic(const node::Protocol& protocol) {
  return std::holds_alternative<node::Hysteria2>(protocol) ||
         std::holds_alternative<node::TUIC>(protocol);
}

// Only feeds the debug event in node_to_mihomo_proxy, where ShadowTLS is reported as "unknown"
// rather than through protocol_tag.
std::string_view protocol_label(const node::Protocol& protocol) {
  if (std::holds_alternative<node::ShadowTLS>(protocol)) return "unknown";
  return node::protocol_tag(protocol);
}

void add_vmess(json::OrderedValue& entry, const node::StandardNode& node, const node::VMess& v) {
  entry["type"] = "vmess";
  entry["uuid"] = v.uuid;
  entry["alterId"] = v.alter_id;
  // For example, security "aes-256-gcm" is not in the set, so the node is kept with cipher "auto"
  // after a warning; "none" passes unchanged.
  if (one_of(kVmessCiphers, v.security)) {
    entry["cipher"] = v.security;
  } else {
    log::warn(kTarget,
              fmt::format("[MihomoGenerator] 节点「{}」VMess cipher='{}' 非法，归一为 auto",
                          node.name, v.security));
    entry["cipher"] = "auto";
  }
}

std::expected<void, std::string> add_vless(json::OrderedValue& entry,
                                           const node::StandardNode& node, const node::VLESS& v) {
  entry["type"] = "vless";
  entry["uuid"] = v.uuid;
  // When normalize_none leaves no value, the "encryption" key is omitted; a value that fails the
  // ordinary-form check refuses the whole node.
  if (std::optional<std::string> encryption = node::normalize_none(v.encryption)) {
    auto checked = node::check_vless_encryption(*encryption, node::VlessForm::Ordinary);
    if (!checked) {
      return Refusal(fmt::format("VLESS 节点「{}」encryption 非法（{}），mihomo 无法加载",
                                 node.name, checked.error()));
    }
    entry["encryption"] = *encryption;
  }
  if (non_empty(v.flow)) {
    const std::string& flow = *v.flow;
    // A flow as long as the vision name or longer must start with it: "xtls-rprx-vision-udp443"
    // passes, while "xtls-rprx-direct" (the same length) is refused; a shorter flow is written as
    // is.
    if (flow.size() >= kVisionFlow.size() && !flow.starts_with(kVisionFlow)) {
      return Refusal(
          fmt::format("VLESS 节点「{}」flow='{}' mihomo 不支持，无法加载", node.name, flow));
    }
    entry["flow"] = flow;
  }
  return {};
}

std::expected<void, std::string> add_shadowsocks(json::OrderedValue& entry,
                                                 const node::StandardNode& node,
                                                 const node::Shadowsocks& ss) {
  // All checks run before any key is written, and on a refusal node_to_mihomo_proxy drops the
  // half-built entry.
  if (ss.method.empty()) {
    return Refusal(fmt::format("SS 节点「{}」cipher 为空，mihomo 无法加载", node.name));
  }
  if (ss.password.empty()) {
    return Refusal(fmt::format("SS 节点「{}」password 为空，mihomo 无法加载", node.name));
  }
  // Only the Shadowsocks 2022 methods are examined here; every other method passes this check.
  if (!check_ss2022_psk(ss.method, ss.password)) {
    return Refusal(
        fmt::format("SS 节点「{}」cipher={} 的 password 不是合法定长 base64 PSK，mihomo 无法加载",
                    node.name, ss.method));
  }
  entry["type"] = "ss";
  entry["cipher"] = ss.method;
  entry["password"] = ss.password;
  const auto plugin = node.extra.find("plugin");
  // A missing, non-string or empty "plugin" yields a plain ss entry with no plugin keys.
  if (plugin == node.extra.end() || !plugin->second.is_string()) return {};
  const std::string& plugin_name = plugin->second.get_ref<const std::string&>();
  if (plugin_name.empty()) return {};
  const json::Value* options = nullptr;
  if (const auto opts = node.extra.find("plugin-opts");
      opts != node.extra.end() && opts->second.is_object()) {
    options = &opts->second;
  }
  // Options that are absent or not an object reach check_plugin_opts as null, which complains, so
  // a plugin without usable options refuses the node.
  if (std::optional<std::string> complaint = check_plugin_opts(plugin_name, options)) {
    return Refusal(fmt::format("SS 节点「{}」{}，mihomo 无法加载", node.name, *complaint));
  }
  entry["plugin"] = plugin_name;
  if (options != nullptr) entry["plugin-opts"] = json::OrderedValue(*options);
  return {};
}

std::expected<void, std::string> add_shadowsocksr(json::OrderedValue& entry,
                                                  const node::StandardNode& node,
                                                  const node::ShadowsocksR& ssr) {
  if (ssr.method.empty()) {
    return Refusal(fmt::format("SSR 节点「{}」cipher 为空，mihomo 无法加载", node.name));
  }
  // Empty protocol and obfs fall back to "origin" and "plain" before validation, so a bare SSR
  // node loads as the plain variant.
  const std::string protocol = ssr.protocol.empty() ? "origin" : ssr.protocol;
  const std::string obfs = ssr.obfs.empty() ? "plain" : ssr.obfs;
  if (!one_of(kSsrProtocols, protocol)) {
    return Refusal(
        fmt::format("SSR 节点「{}」protocol={} mihomo 不支持，无法加载", node.name, protocol));
  }
  if (!one_of(kSsrObfs, obfs)) {
    return Refusal(fmt::format("SSR 节点「{}」obfs={} mihomo 不支持，无法加载", node.name, obfs));
  }
  entry["type"] = "ssr";
  entry["cipher"] = ssr.method;
  entry["password"] = ssr.password;
  entry["protocol"] = protocol;
  entry["obfs"] = obfs;
  if (non_empty(ssr.protocol_param)) entry["protocol-param"] = *ssr.protocol_param;
  if (non_empty(ssr.obfs_param)) entry["obfs-param"] = *ssr.obfs_param;
  return {};
}

std::expected<void, std::string> add_hysteria2(json::OrderedValue& entry,
                                               const node::StandardNode& node,
                                               const node::Hysteria2& hy) {
  const bool has_obfs = non_empty(hy.obfs);
  if (has_obfs) {
    if (*hy.obfs != "salamander" && *hy.obfs != "gecko") {
      return Refusal(fmt::format("Hysteria2 节点「{}」obfs='{}' mihomo 不支持，无法加载", node.name,
                                 *hy.obfs));
    }
    if (!non_empty(hy.obfs_password)) {
      return Refusal(fmt::format("Hysteria2 节点「{}」obfs={} 但缺 obfs-password，mihomo 无法加载",
                                 node.name, *hy.obfs));
    }
  }
  entry["type"] = "hysteria2";
  entry["password"] = hy.password;
  if (has_obfs) {
    entry["obfs"] = *hy.obfs;
    entry["obfs-password"] = *hy.obfs_password;
  }
  // Missing bandwidth figures become 100 up and 100 down, so both keys are always present.
  entry["up"] = hy.up_mbps.value_or(100);
  entry["down"] = hy.down_mbps.value_or(100);
  return {};
}

void add_tuic(json::OrderedValue& entry, const node::TUIC& tuic) {
  entry["type"] = "tuic";
  entry["uuid"] = tuic.uuid;
  entry["password"] = tuic.password;
  // congestion and disable_sni are written whenever they are set, even when the value is empty or
  // false; udp_relay_mode must be non-empty; reduce-rtt defaults to true.
  if (tuic.congestion) entry["congestion-controller"] = *tuic.congestion;
  entry["reduce-rtt"] = tuic.reduce_rtt.value_or(true);
  if (tuic.disable_sni) entry["disable-sni"] = *tuic.disable_sni;
  if (non_empty(tuic.udp_relay_mode)) entry["udp-relay-mode"] = *tuic.udp_relay_mode;
}

// Protocol keys; a refusal text when mihomo could not load the node.
std::expected<void, std::string> add_protocol_keys(json::OrderedValue& entry,
                                                   const node::StandardNode& node) {
  using Result = std::expected<void, std::string>;
  // Each alternative of node.protocol has its own branch; a refusal returned here is passed on
  // unchanged by node_to_mihomo_proxy.
  return std::visit(
      [&](const auto& p) -> Result {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, node::VMess>) {
          add_vmess(entry, node, p);
          return {};
        } else if constexpr (std::is_same_v<P, node::VLESS>) {
          return add_vless(entry, node, p);
        } else if constexpr (std::is_same_v<P, node::Shadowsocks>) {
          return add_shadowsocks(entry, node, p);
        } else if constexpr (std::is_same_v<P, node::ShadowsocksR>) {
          return add_shadowsocksr(entry, node, p);
        } else if constexpr (std::is_same_v<P, node::Trojan>) {
          entry["type"] = "trojan";
          entry["password"] = p.password;
          return {};
        } else if constexpr (std::is_same_v<P, node::Hysteria2>) {
          return add_hysteria2(entry, node, p);
        } else if constexpr (std::is_same_v<P, node::TUIC>) {
          add_tuic(entry, p);
          return {};
        } else if constexpr (std::is_same_v<P, node::WireGuard>) {
          return add_wireguard_node_keys(entry, node, p);
        } else if constexpr (std::is_same_v<P, node::ShadowTLS>) {
          // mihomo's shadow-tls is a plugin of an ss proxy; the node carries
          // no inner shadowsocks settings to build it from.
          return Refusal(fmt::format("mihomo 无法编出 ShadowTLS 节点 '{}'：缺内层 shadowsocks 参数",
                                     node.name));
        } else {
          // AnyTLS must be the only alternative left here: adding a protocol to the variant
          // without a branch above makes this fail to compile.
          static_assert(std::is_same_v<P, node::AnyTLS>);
          entry["type"] = "anytls";
          entry["password"] = p.password;
          return {};
        }
      },
      node.protocol);
}

// WebSocket always gets a path, and gets headers only from a non-empty map; h2 writes path and
// host only when they are present.
void add_transport_keys(json::OrderedValue& entry, const node::Transport& transport) {
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, node::WebSocket>) {
          entry["network"] = "ws";
          json::OrderedValue opts = json::OrderedValue::object();
          opts["path"] = t.path;
          if (t.headers && !t.headers->empty()) {
            json::OrderedValue headers = json::OrderedValue::object();
            for (const auto& [name, value] : *t.headers) headers[name] = value;
            opts["headers"] = std::move(headers);
          }
          entry["ws-opts"] = std::move(opts);
        } else if constexpr (std::is_same_v<T, node::Http2>) {
          entry["network"] = "h2";
          json::OrderedValue opts = json::OrderedValue::object();
          if (t.path) opts["path"] = *t.path;
          // The single host is written as a one-element array, for example ["a.example"].
          if (t.host) opts["host"] = json::OrderedValue::array({*t.host});
          entry["h2-opts"] = std::move(opts);
        } else if constexpr (std::is_same_v<T, node::Grpc>) {
          entry["network"] = "grpc";
          json::OrderedValue opts = json::OrderedValue::object();
          opts["grpc-service-name"] = t.service_name;
          entry["grpc-opts"] = std::move(opts);
        } else if constexpr (std::is_same_v<T, node::HttpUpgrade>) {
          // mihomo speaks HTTP upgrade as a variant of its WebSocket
          // transport; without the flag it would send WebSocket frames.
          entry["network"] = "ws";
          json::OrderedValue opts = json::OrderedValue::object();
          opts["path"] = t.path;
          // The host travels as a "Host" entry in ws-opts headers.
          if (t.host) opts["headers"] = json::OrderedValue{{"Host", *t.host}};
          opts["v2ray-http-upgrade"] = true;
          entry["ws-opts"] = std::move(opts);
        }
        // tcp and quic add nothing.
      },
      transport);
}

// Only VMess, VLESS and Trojan carry a transport; every other protocol gets null, so its entry has
// no network key.
const node::Transport* transport_of(const node::Protocol& protocol) {
  if (const auto* v = std::get_if<node::VMess>(&protocol)) return &v->transport;
  if (const auto* v = std::get_if<node::VLESS>(&protocol)) return &v->transport;
  if (const auto* t = std::get_if<node::Trojan>(&protocol)) return &t->transport;
  return nullptr;
}

void add_tls_keys(json::OrderedValue& entry, const node::StandardNode& node) {
  const node::TlsConfig& tls = node.tls;
  const bool forced = forces_tls(node.protocol);
  // With TLS off, non-forced protocols get no TLS keys at all; forced ones fall through, get a
  // debug note and are built as TLS.
  if (!tls.enabled) {
    if (!forced) return;
    log::debug(kTlsPolicyTarget,
               "[tls_policy] force_tls=true（协议强依赖 TLS，订阅 tls.enabled=false 已兜底）",
               {{"node", node.name}});
  }
  std::optional<std::string> server_name;
  if (non_empty(tls.server_name)) {
    server_name = *tls.server_name;
  } else if (forced && !is_ip_address(node.server)) {
    server_name = node.server;
  }
  std::optional<std::vector<std::string>> alpn;
  // An empty ALPN list counts as missing.
  if (tls.alpn && !tls.alpn->empty()) {
    alpn = *tls.alpn;
  } else if (runs_over_quic(node.protocol)) {
    log::debug(kTlsPolicyTarget, "[tls_policy] 强制注入 alpn=[\"h3\"]（QUIC 协议订阅缺 ALPN）",
               {{"node", node.name}});
    alpn = std::vector<std::string>{"h3"};
  }
  std::optional<std::string> fingerprint;
  if (non_empty(tls.fingerprint)) {
    fingerprint = *tls.fingerprint;
  } else if (tls.reality) {
    fingerprint = "chrome";
  }

  entry["tls"] = true;
  if (server_name) {
    entry["servername"] = *server_name;
    // The same name is written under both "servername" and "sni".
    entry["sni"] = *server_name;
  }
  if (tls.insecure) entry["skip-cert-verify"] = true;
  if (alpn) entry["alpn"] = *alpn;
  if (fingerprint) entry["client-fingerprint"] = *fingerprint;
  if (tls.reality) {
    json::OrderedValue reality = json::OrderedValue::object();
    reality["public-key"] = tls.reality->public_key;
    // A missing short id becomes the empty string, so reality-opts always has both keys.
    reality["short-id"] = tls.reality->short_id.value_or("");
    entry["reality-opts"] = std::move(reality);
  }
}

// The type each passed-through key must have: booleans for xudp, udp-over-tcp and tfo, an object
// for smux, a number or string for hop-interval, a number or a check_port_list string for ports,
// and a string for the rest.
bool pass_through_value_ok(std::string_view key, const json::Value& value) {
  if (key == "xudp" || key == "udp-over-tcp" || key == "tfo") return value.is_boolean();
  if (key == "smux") return value.is_object();
  if (key == "hop-interval") return value.is_number() || value.is_string();
  if (key == "ports") {
    return value.is_number() ||
           (value.is_string() && check_port_list(value.get_ref<const std::string&>()));
  }
  return value.is_string();
}

void add_pass_through_keys(json::OrderedValue& entry, const node::StandardNode& node) {
  const bool wireguard = std::holds_alternative<node::WireGuard>(node.protocol);
  for (std::string_view key : kPassThroughKeys) {
    // A WireGuard node's "ip" and "ipv6" are its interface addresses,
    // already placed by the WireGuard keys.
    if (wireguard && (key == "ip" || key == "ipv6")) continue;
    // A key already written by the protocol, transport or TLS helpers wins over the subscription's
    // copy.
    if (entry.contains(key)) continue;
    const auto found = node.extra.find(std::string(key));
    // A null value is skipped quietly; a value of the wrong type is dropped with a warning, and
    // the node is still built.
    if (found == node.extra.end() || found->second.is_null()) continue;
    if (!pass_through_value_ok(key, found->second)) {
      log::warn(kTarget,
                fmt::format("[MihomoGenerator] 节点「{}」透传字段 {} 取值非法，已丢弃该字段",
                            node.name, key));
      continue;
    }
    entry[std::string(key)] = json::OrderedValue(found->second);
  }
}

// Decimal digits after an optional '+', within 64 bits.
bool is_port_number(std::string_view text) {
  // "+443" and "443" pass, while "44a" and a lone "+" fail; the check before each step keeps
  // value*10+digit within 64 bits, so twenty nines fail instead of wrapping.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Trims spaces and square brackets from both ends, so "[443]" becomes "443"; text made only of
// them becomes empty and then fails is_port_number.
std::string_view strip_port_decoration(std::string_view text) {
  constexpr std::string_view kDecoration = " []";
  const std::size_t first = text.find_first_not_of(kDecoration);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kDecoration);
  return text.substr(first, last - first + 1);
}

// False when the key is absent or not a string; otherwise the predicate decides.
bool text_field(const json::Value& options, std::string_view key,
                bool (*accept)(std::string_view)) {
  const auto found = options.find(key);
  if (found == options.end() || !found->is_string()) return false;
  return accept(found->get_ref<const std::string&>());
}

bool not_empty_text(std::string_view text) { return !text.empty(); }

}  // namespace

// The password may hold several keys joined by ':'; each piece is decoded on its own and must be
// exactly key_length bytes.
bool check_ss2022_psk(std::string_view method, std::string_view password) {
  constexpr std::string_view kPrefix = "2022-blake3-";
  if (!method.starts_with(kPrefix)) return true;
  // For example, "2022-blake3-aes-128-gcm" needs 16-byte pieces, while "2022-blake3-aes-256-gcm"
  // needs 32.
  const std::size_t key_length = method.substr(kPrefix.size()).starts_with("aes-128") ? 16 : 32;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = password.find(':', start);
    // Once no colon is left, colon is npos and substr takes the rest of the password as the last
    // piece.
    const std::string_view piece = password.substr(start, colon - start);
    auto decoded = base64::decode_strict(piece, base64::Alphabet::Standard, base64::Padding::With,
                                         base64::TrailingBits::Allow);
    if (!decoded || decoded->size() != key_length) return false;
    // True only after the last piece has decoded to the right size; the first bad piece has
    // already returned false.
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

std::optional<std::string> check_plugin_opts(std::string_view plugin, const json::Value* options) {
  // Every plugin needs a non-empty options object; plugins other than the four named below need
  // nothing more.
  if (options == nullptr || !options->is_object() || options->empty()) {
    return fmt::format("plugin={} 但 plugin-opts 为空", plugin);
  }
  const json::Value& opts = *options;
  bool complete = true;
  if (plugin == "obfs") {
    complete =
        text_field(opts, "mode", [](std::string_view m) { return m == "http" || m == "tls"; });
  } else if (plugin == "v2ray-plugin") {
    complete = text_field(opts, "mode", [](std::string_view m) { return m == "websocket"; });
  } else if (plugin == "shadow-tls") {
    complete = text_field(opts, "host", not_empty_text);
  } else if (plugin == "restls") {
    complete = text_field(opts, "host", not_empty_text) &&
               text_field(opts, "password", not_empty_text) &&
               text_field(opts, "version-hint", not_empty_text);
  }
  if (!complete) return fmt::format("plugin={} 的 plugin-opts 不完整", plugin);
  return std::nullopt;
}

bool check_port_list(std::string_view text) {
  // Blank text and "*" are accepted before any splitting.
  text = unicode::trim(text);
  if (text.empty() || text == "*") return true;
  std::string list(text);
  // Commas and slashes separate alike, because every comma in a copy of the text is turned into a
  // slash.
  for (char& c : list) {
    if (c == ',') c = '/';
  }
  std::vector<std::string_view> segments;
  std::string_view rest = list;
  // Splitting keeps empty pieces, so "443/" gives two segments, the second empty; empty pieces
  // count toward the limit and are skipped below.
  while (true) {
    const std::size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (segments.size() > kMaxPortSegments) return false;
  for (std::string_view segment : segments) {
    if (segment.empty()) continue;
    // Trimming comes after the empty check, so a segment of spaces gets past it and then fails as
    // an empty number.
    segment = unicode::trim(segment);
    const std::size_t dash = segment.find('-');
    // "1000-2000" splits into "1000" and "2000"; "1-2-3" is refused; "-5" leaves an empty lower
    // bound, which fails.
    std::vector<std::string_view> parts{segment.substr(0, dash)};
    if (dash != std::string_view::npos) {
      const std::string_view upper = segment.substr(dash + 1);
      if (upper.find('-') != std::string_view::npos) return false;
      parts.push_back(upper);
    }
    for (std::string_view part : parts) {
      if (!is_port_number(strip_port_decoration(part))) return false;
    }
  }
  return true;
}

// Any refusal returns before the later helpers run; the pass-through keys come last so they can
// only fill gaps.
std::expected<json::OrderedValue, std::string> node_to_mihomo_proxy(
    const node::StandardNode& node) {
  // Informational endpoints are refused before anything is built.
  if (node::is_info_node_endpoint(node.server, node.port)) {
    return Refusal(
        fmt::format("信息节点（server={} port={}），非可连接出站", node.server, node.port));
  }
  json::OrderedValue entry = json::OrderedValue::object();
  entry["name"] = node.name;
  entry["server"] = node.server;
  entry["port"] = node.port;
  // udp is always true, and the pass-through loop never changes it because it is not one of its
  // keys.
  entry["udp"] = true;
  if (auto added = add_protocol_keys(entry, node); !added) {
    return Refusal(std::move(added.error()));
  }
  if (const node::Transport* transport = transport_of(node.protocol)) {
    add_transport_keys(entry, *transport);
  }
  add_tls_keys(entry, node);
  add_pass_through_keys(entry, node);
  // The event records what the subscription supplied, not what add_tls_keys derived: has_alpn
  // stays false for a QUIC node that got "h3" injected.
  log::debug(kTarget, "构造 mihomo proxy",
             {{"protocol", protocol_label(node.protocol)},
              {"server", node.server},
              {"port", static_cast<unsigned>(node.port)},
              {"has_alpn", node.tls.alpn.has_value() && !node.tls.alpn->empty()},
              {"has_sni", non_empty(node.tls.server_name)},
              {"insecure", node.tls.insecure},
              {"has_fp", non_empty(node.tls.fingerprint)}});
  return entry;
}

}  // namespace quelt::config
