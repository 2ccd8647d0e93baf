#include "subscription/ss_link.h"

#include <string>

#include "subscription/link_parts.h"
#include "subscription/node_parts.h"
#include "subscription/reader_text.h"
#include "subscription/ss_plugin.h"

namespace quelt::subscription {
namespace {

constexpr std::string_view kSsPrefix = "ss://";

struct Credentials {
  std::string method;
  std::string password;
};

// "method:password" split at the first ":", both taken as they are.
std::optional<Credentials> split_credentials(std::string_view text) {
  // Only the first colon splits, so "aes-256-gcm:pa:ss" gives method "aes-256-gcm" and password
  // "pa:ss"; an empty method or password is kept.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Credentials{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// Base64 is tried first; text that decodes but has no colon falls back to the plain form, where
// "+" stays a literal plus instead of a space.
std::optional<Credentials> sip002_credentials(std::string_view userinfo) {
  if (const auto decoded = decode_base64_lenient(userinfo)) {
    if (auto credentials = split_credentials(*decoded)) return credentials;
  }
  auto credentials = split_credentials(userinfo);
  if (!credentials) return std::nullopt;
  credentials->method = percent_decode_text(credentials->method, PlusSign::Literal);
  credentials->password = percent_decode_text(credentials->password, PlusSign::Literal);
  return credentials;
}

std::optional<node::StandardNode> make_node(std::string name, const HostPort& endpoint,
                                            Credentials credentials) {
  auto node = new_reader_node();
  if (!node) return std::nullopt;
  node->name = std::move(name);
  node->server = endpoint.host;
  node->port = endpoint.port;
  node->protocol =
      node::Shadowsocks{std::move(credentials.method), std::move(credentials.password)};
  return node;
}

}  // namespace

std::optional<node::StandardNode> parse_ss_link(std::string_view line) {
  if (!line.starts_with(kSsPrefix)) return std::nullopt;
  Fragmented split = split_fragment(line.substr(kSsPrefix.size()));
  std::string name = split.fragment ? std::move(*split.fragment) : "SS";
  const std::string_view body = split.main;

  // The last "@" divides the body: everything before it is userinfo, everything after it is the
  // host part.
  if (const std::size_t at = body.rfind('@'); at != std::string_view::npos) {
    auto credentials = sip002_credentials(body.substr(0, at));
    if (!credentials) return std::nullopt;
    const std::string_view host_part = body.substr(at + 1);
    const auto endpoint = parse_host_port(host_part);
    if (!endpoint) return std::nullopt;
    auto node = make_node(std::move(name), *endpoint, std::move(*credentials));
    if (!node) return std::nullopt;
    // The query is looked for only in the host part of the SIP002 form, so a legacy link never
    // gets plugin entries.
    if (const std::size_t mark = host_part.find('?'); mark != std::string_view::npos) {
      const QueryMap query = parse_query_pairs(host_part.substr(mark + 1));
      if (const auto plugin = query.find("plugin"); plugin != query.end()) {
        node->extra = parse_ss_plugin(plugin->second, node->name);
      }
    }
    return node;
  }

  const auto decoded = decode_base64_lenient(body);
  if (!decoded) return std::nullopt;
  const std::string_view plain = *decoded;
  // The last "@" again, so "m:p@ss@h:1" gives credentials "m:p@ss" and host part "h:1".
  const std::size_t at = plain.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto credentials = split_credentials(plain.substr(0, at));
  if (!credentials) return std::nullopt;
  const auto endpoint = parse_host_port(plain.substr(at + 1));
  if (!endpoint) return std::nullopt;
  return make_node(std::move(name), *endpoint, std::move(*credentials));
}

}  // namespace quelt::subscription
