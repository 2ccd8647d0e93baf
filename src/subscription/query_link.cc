#include "subscription/query_link.h"

#include <fmt/format.h>

#include <string>

#include "node/node_helpers.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "subscription/link_parts.h"
#include "subscription/node_parts.h"
#include "subscription/reader_log.h"
#include "subscription/reader_text.h"

namespace quelt::subscription {
namespace {

// A missing key stays absent; a present one, even an empty one, is percent-decoded with "+" as a
// space.
std::optional<std::string> decoded(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return percent_decode_text(*value);
}

// The first present key decides: a value that is not a number leaves the
// field absent, the alias is not tried.
std::optional<std::uint32_t> mbps(const QueryMap& query, std::string_view key,
                                  std::string_view alias) {
  const auto value = query_first(query, {key, alias});
  if (!value) return std::nullopt;
  return parse_decimal_u32(*value);
}

// Only a to z change, so "hysteria2" gives "HYSTERIA2".
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A "+" in the value is a plus sign, not a space: it is escaped before the
// form decoding.
std::optional<std::string> vless_encryption(const QueryMap& query) {
  std::optional<std::string> value;
  if (const auto it = query.find("encryption"); it != query.end()) {
    std::string escaped;
    for (char c : it->second) {
      // So "a+b" becomes "a%2Bb", which percent_decode_text turns back into "a+b" instead of "a
      // b".
      if (c == '+') {
        escaped += "%2B";
      } else {
        escaped += c;
      }
    }
    value = percent_decode_text(escaped);
  }
  return node::normalize_none(value);
}

node::TlsConfig tls_config(const QueryMap& query, std::string_view protocol,
                           const std::string& host) {
  const std::string security = query_first(query, {"security"}).value_or("");
  const bool tls_security = security == "tls" || security == "reality";
  const auto sni = query_first(query, {"sni", "peer"});
  const TlsDefaults defaults = protocol_tls_defaults(protocol, host, sni);

  node::TlsConfig tls;
  tls.enabled = tls_security || defaults.tls_implied;
  // The host is the server name only when the link itself asked for TLS, gave no "sni" or "peer",
  // and the host is not an IP literal; otherwise protocol_tls_defaults supplies it.
  if (tls_security && !sni && !is_ip_literal(host)) {
    tls.server_name = host;
  } else {
    tls.server_name = defaults.server_name;
  }
  const auto insecure =
      query_first(query, {"allowInsecure", "allow_insecure", "insecure", "skip-cert-verify"});
  // With both "allowInsecure=0" and "insecure=1" present, "allowInsecure" is found first and
  // certificate checks stay on.
  tls.insecure = insecure && parse_link_bool(*insecure);
  // Links carry the list percent-encoded ("h2%2Chttp%2F1.1"); read raw, it
  // would become one bogus protocol name.
  if (const auto alpn = query_first(query, {"alpn"})) {
    tls.alpn = split_alpn_list(percent_decode_text(*alpn));
  }
  tls.fingerprint = query_first(query, {"fp"});
  if (security == "reality") {
    // A missing "pbk" gives an empty public key rather than no REALITY settings at all.
    tls.reality =
        node::RealityConfig{query_first(query, {"pbk"}).value_or(""), query_first(query, {"sid"})};
  }
  return tls;
}

node::Transport transport(const QueryMap& query) {
  const std::string kind = query_first(query, {"type"}).value_or("tcp");
  const auto path = decoded(query_first(query, {"path"}));
  std::optional<std::string> path_argument = path;
  // gRPC takes the first present of three service-name spellings and falls back to "path", so
  // build_transport gets a single optional path argument for every kind; a missing "type" means
  // "tcp".
  if (kind == "grpc") {
    path_argument = decoded(query_first(query, {"serviceName", "servicename", "service_name"}));
    if (!path_argument) path_argument = path;
  }
  return build_transport(kind, path_argument, decoded(query_first(query, {"host"})));
}

}  // namespace

std::optional<node::StandardNode> parse_query_link(std::string_view link, std::string_view prefix,
                                                   std::string_view protocol) {
  if (!link.starts_with(prefix)) return std::nullopt;
  const QueryLinkParts parts = split_query_link(link.substr(prefix.size()));
  const QueryMap& query = parts.query;
  const std::string_view body = parts.body;

  std::string name;
  // White space alone counts as no fragment; a fragment that is used is kept untrimmed, while
  // "remarks" is percent-decoded.
  if (parts.fragment && !unicode::trim(*parts.fragment).empty()) {
    name = *parts.fragment;
  } else if (const auto remarks = query.find("remarks"); remarks != query.end()) {
    name = percent_decode_text(remarks->second);
  } else {
    name = ascii_upper(protocol);
  }

  // The last "@" splits, so "a@b@h:443" gives user "a@b" and endpoint "h:443".
  const std::size_t at = body.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  // In a URL's user info "+" is a plus sign, never an encoded blank.
  const std::string user = percent_decode_text(body.substr(0, at), PlusSign::Literal);
  auto endpoint = parse_host_port(body.substr(at + 1));
  if (!endpoint) return std::nullopt;

  node::Protocol variant;
  if (protocol == "vless") {
    auto encryption = vless_encryption(query);
    const std::size_t colon = user.find(':');
    if (!encryption && colon != std::string::npos) {
      log::warn(kParserLogTarget,
                fmt::format("[Parser] VLESS 节点 '{}' 只有 uuid 前缀、没有 ?encryption= 参数，"
                            "按明文 VLESS 导入",
                            name));
    }
    // The UUID is the user part up to its first ":"; without one, colon is npos and substr keeps
    // the whole part.
    variant = node::VLESS{
        .uuid = user.substr(0, colon),
        .flow = query_first(query, {"flow"}),
        .encryption = std::move(encryption),
        .transport = transport(query),
    };
  } else if (protocol == "trojan") {
    variant = node::Trojan{.password = user, .transport = transport(query)};
  } else if (protocol == "hysteria2") {
    // A present but non-numeric "upmbps" leaves up_mbps absent without trying "up"; of the obfs
    // pair only "obfs-password" is percent-decoded.
    variant = node::Hysteria2{
        .password = user,
        .obfs = query_first(query, {"obfs"}),
        .obfs_password = decoded(query_first(query, {"obfs-password"})),
        .up_mbps = mbps(query, "upmbps", "up"),
        .down_mbps = mbps(query, "downmbps", "down"),
    };
  } else if (protocol == "anytls") {
    variant = node::AnyTLS{.password = user};
  } else {
    return std::nullopt;
  }

  auto node = new_reader_node();
  if (!node) return std::nullopt;
  node->name = std::move(name);
  // tls_config reads endpoint->host before the next line moves it into the node.
  node->tls = tls_config(query, protocol, endpoint->host);
  node->server = std::move(endpoint->host);
  node->port = endpoint->port;
  node->protocol = std::move(variant);
  return node;
}

}  // namespace quelt::subscription
