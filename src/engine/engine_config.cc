/*
 * Builds every engine configuration. The caller's nodes go to the mihomo generator with the
 * caller's options, after any node whose server is a key of the resolved-hosts map gets that map's
 * address instead. apply_campus_hosts checks for a hit first and copies the list only then.
 * rewrite_to_address changes one copy: it pins the domain into the TLS server name and the
 * HTTP-level transport Host, then replaces the server. generate_config_for_type runs that pass,
 * refuses kinds not built in, and turns generator failures into ConfigError.
 */
#include "engine/engine_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <variant>

#include "engine/log_forms.h"
#include "platform/ascii_text.h"
#include "platform/log.h"

namespace quelt::engine {

namespace {

constexpr std::string_view kTarget = "proxy_engine::manager";

// Absent and empty count alike as unset, so an empty Host or server name that a node carries is
// filled just like a missing one.
bool empty_or_absent(const std::optional<std::string>& text) { return !text || text->empty(); }

// The HTTP-level transports keep asking for the domain once the server is an
// address; a Host the node already sets (any case, any value) wins.
void present_domain_in_transport(node::Transport& transport, const std::string& domain) {
  // Only WebSocket holds its headers as a map; Http2 and HttpUpgrade have a single host field, and
  // every other transport kind is left as it is.
  if (auto* ws = std::get_if<node::WebSocket>(&transport)) {
    if (!ws->headers) ws->headers.emplace();
    // Header names are compared without regard to case, so an existing "host" or "HOST" entry
    // keeps a second Host from being added.
    const bool has_host = std::ranges::any_of(
        *ws->headers, [](const auto& header) { return ascii::iequals(header.first, "host"); });
    if (!has_host) (*ws->headers)["Host"] = domain;
  } else if (auto* h2 = std::get_if<node::Http2>(&transport)) {
    if (empty_or_absent(h2->host)) h2->host = domain;
  } else if (auto* upgrade = std::get_if<node::HttpUpgrade>(&transport)) {
    if (empty_or_absent(upgrade->host)) upgrade->host = domain;
  }
}

void rewrite_to_address(node::StandardNode& node, const std::string& domain,
                        const std::string& address) {
  // The server name is set only when TLS is on and the node names none, so the handshake keeps
  // asking for the domain once the server is an address.
  if (node.tls.enabled && empty_or_absent(node.tls.server_name)) node.tls.server_name = domain;
  std::visit(
      [&](auto& protocol) {
        using P = std::decay_t<decltype(protocol)>;
        // Only these three protocols have a transport to adjust; for every other protocol the
        // rewrite touches nothing but TLS and the server.
        if constexpr (std::is_same_v<P, node::VMess> || std::is_same_v<P, node::VLESS> ||
                      std::is_same_v<P, node::Trojan>) {
          present_domain_in_transport(protocol.transport, domain);
        }
      },
      node.protocol);
  log::info(kTarget, fmt::format("[EngineManager] CampusNet server 替换 node={} {} -> {}",
                                 node.name, domain, address));
  // The server is replaced last, after the log line and the TLS and transport steps have used the
  // domain.
  node.server = address;
}

}  // namespace

std::vector<node::StandardNode> apply_campus_hosts(std::span<const node::StandardNode> nodes,
                                                   const ResolvedHostsMap& resolved) {
  // This first pass looks for any hit so that the usual case, with no campus node, costs no copy;
  // the empty result tells the caller to keep its own span.
  const bool any = std::ranges::any_of(
      nodes, [&](const node::StandardNode& node) { return resolved.contains(node.server); });
  if (!any) return {};
  std::vector<node::StandardNode> rewritten(nodes.begin(), nodes.end());
  for (node::StandardNode& node : rewritten) {
    const auto hit = resolved.find(node.server);
    if (hit == resolved.end()) continue;
    const std::string domain = hit->first;
    rewrite_to_address(node, domain, hit->second);
  }
  return rewritten;
}

std::expected<std::string, EngineError> generate_config_for_type(
    EngineType type, std::span<const node::StandardNode> nodes,
    const config::GenerateOptions& options, const config::GeneratorHost& host) {
  const std::string_view name = engine_type_name(type);
  log::info(kTarget,
            fmt::format("[EngineManager] generate_config_for_type: engine_type={}, nodes={}, "
                        "mixed_port={}, tun={}",
                        name, nodes.size(), optional_debug(options.mixed_port), options.tun_pref));

  // rewritten stays empty when there are no nodes, no resolved hosts or no hit, and used then
  // points at the caller's nodes unchanged.
  std::vector<node::StandardNode> rewritten;
  if (!nodes.empty()) {
    const ResolvedHostsMap resolved = engine_resolved_hosts();
    if (!resolved.empty()) rewritten = apply_campus_hosts(nodes, resolved);
  }
  const std::span<const node::StandardNode> used =
      rewritten.empty() ? nodes : std::span<const node::StandardNode>(rewritten);

  // The built-in check comes after the rewrite, so the rewrite's log lines appear even for a kind
  // that is then refused.
  if (!is_builtin_engine(type)) {
    const std::string text = fmt::format("引擎 {} 未编译进当前构建", name);
    log::error(kTarget, "[EngineManager] generate_config_for_type: " + text);
    return std::unexpected(EngineError::config_error(text));
  }

  auto document = config::generate_mihomo_config(used, options, host);
  if (!document) {
    const std::string text = document.error().text();
    log::error(kTarget,
               fmt::format("[EngineManager] generate_config_for_type 失败 engine={}, nodes={}: {}",
                           name, nodes.size(), text));
    return std::unexpected(EngineError::config_error(text));
  }
  log::info(kTarget,
            fmt::format("[EngineManager] generate_config_for_type: 生成完毕 engine={}, 配置 {} 字节",
                        name, document->size()));
  return std::move(*document);
}

}  // namespace quelt::engine
