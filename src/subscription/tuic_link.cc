#include "subscription/tuic_link.h"

#include <string>

#include "subscription/link_parts.h"
#include "subscription/node_parts.h"
#include "subscription/reader_text.h"

namespace quelt::subscription {
namespace {

constexpr std::string_view kTuicPrefix = "tuic://";

}  // namespace

std::optional<node::StandardNode> parse_tuic_link(std::string_view line) {
  if (!line.starts_with(kTuicPrefix)) return std::nullopt;
  const QueryLinkParts parts = split_query_link(line.substr(kTuicPrefix.size()));
  const QueryMap& query = parts.query;
  const std::string_view body = parts.body;

  const std::size_t at = body.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  // Split before decoding, so that an encoded ":" never splits.
  const std::string_view user = body.substr(0, at);
  const std::size_t colon = user.find(':');
  // In a URL's user info "+" is a plus sign, never an encoded blank.
  std::string uuid = percent_decode_text(user.substr(0, colon), PlusSign::Literal);
  std::string password = colon == std::string_view::npos
                             ? std::string()
                             : percent_decode_text(user.substr(colon + 1), PlusSign::Literal);

  auto endpoint = parse_host_port(body.substr(at + 1));
  if (!endpoint) return std::nullopt;

  auto node = new_reader_node();
  if (!node) return std::nullopt;
  node->name = parts.fragment.value_or("TUIC");
  node->protocol = node::TUIC{
      .uuid = std::move(uuid),
      .password = std::move(password),
      .congestion = query_first(query, {"congestion_control", "congestion"}),
      .disable_sni = query_bool(query, "disable_sni", "disable-sni"),
      .reduce_rtt = query_bool(query, "reduce_rtt", "reduce-rtt"),
      .udp_relay_mode = query_first(query, {"udp_relay_mode", "udp-relay-mode"}),
  };

  node->tls.enabled = true;
  node->tls.server_name =
      protocol_tls_defaults("tuic", endpoint->host, query_first(query, {"sni", "peer"}))
          .server_name;
  const auto insecure =
      query_first(query, {"allowInsecure", "allow_insecure", "insecure", "skip-cert-verify"});
  node->tls.insecure = insecure && parse_link_bool(*insecure);
  // Percent-decoded first, as for the query-form links.
  if (const auto alpn = query_first(query, {"alpn"})) {
    node->tls.alpn = split_alpn_list(percent_decode_text(*alpn));
  }
  node->tls.fingerprint = query_first(query, {"fp"});

  node->server = std::move(endpoint->host);
  node->port = endpoint->port;
  return node;
}

}  // namespace quelt::subscription
