/*
 * Turns a panel address and kind into a configured client, and classifies a panel host as internal
 * or external. build_panel_client copies the SSPanel, middleware and User-Agent settings out of
 * their cells, then client_of_kind builds the concrete client. Every V2Board-derived kind wraps a
 * V2BoardClient made by one shared lambda. is_intranet_panel extracts the host with host_of and
 * tests it as IPv4, then IPv6, then as a name. set_middleware_config writes the two cells that
 * later builds read.
 */
#include "core/session/panel_client_builder.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "config/ip_text.h"
#include "core/quelt_core.h"
#include "foundation/redact.h"
#include "foundation/user_agent.h"
#include "platform/ascii_text.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::panel";

// Strips every trailing '/', so "a/b//" becomes "a/b" and a text of only slashes becomes empty.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

panel::PanelClient::Variant client_of_kind(panel::PanelType type, std::string_view base_url,
                                        const std::optional<std::string>& proxy_url,
                                        std::optional<panel::SSPanelMetronConfig> sspanel,
                                        std::string_view key, std::string_view path,
                                        std::string_view user_agent) {
  using panel::PanelType;
  // A fresh client is built per call, so each wrapping kind gets its own V2BoardClient with the
  // middleware and User-Agent already applied.
  auto v2board = [&] {
    panel::V2BoardClient client(base_url, proxy_url);
    client.set_middleware(key, path);
    client.set_user_agent(user_agent);
    return client;
  };
  switch (type) {
    case PanelType::Tessvar: return panel::TessvarClient(v2board());
    case PanelType::V2Board: return v2board();
    case PanelType::V2BoardXiao: return panel::V2BoardXiaoClient(v2board());
    case PanelType::XBoard: return panel::XBoardClient(v2board());
    case PanelType::SSPanelMetron:
      // Middleware encryption is a V2Board-family feature: the settings are
      // not passed on.
      return panel::SSPanelClient(base_url, unicode::trim(user_agent), proxy_url,
                                  std::move(sspanel));
    // PPanel and SSPanel receive the trimmed User-Agent, while the V2Board family receives it
    // untrimmed.
    case PanelType::PPanel:
      return panel::PPanelClient(base_url, proxy_url, unicode::trim(user_agent));
  }
  std::unreachable();
}

// The host of a URL-like text, lower-cased, trailing dots removed.
std::string host_of(std::string_view url) {
  std::string_view rest = unicode::trim(url);
  // The scheme is optional: without "://" the text is taken to start at the authority.
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // rfind keeps only what follows the last '@', so "u:p@x@h:80" leaves "h:80".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  // For a bracketed IPv6 host, the host is the text between '[' and ']', or everything after '['
  // when no ']' follows; any port after ']' is dropped.
  if (rest.starts_with('[')) {
    host = rest.substr(1, rest.find(']') == std::string_view::npos ? std::string_view::npos
                                                                     : rest.find(']') - 1);
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    // A colon counts as a port separator only before a non-empty run of digits. "h:8080" gives "h"
    // and "h:" stays "h:", but a bare "::1" becomes ":", so unbracketed IPv6 never parses as an
    // address.
    const std::string_view port = rest.substr(colon + 1);
    if (!port.empty() && std::all_of(port.begin(), port.end(), ascii::is_digit)) {
      host = rest.substr(0, colon);
    }
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ascii::lower(host);
}

bool is_internal_ipv6(const config::Ipv6Bytes& a) {
  static constexpr config::Ipv6Bytes kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == kLoopback) return true;
  if ((a[0] & 0xfe) == 0xfc) return true;                     // fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;     // fe80::/10
  // For the IPv4-mapped form ::ffff:a.b.c.d (ten zero bytes, then two 0xff bytes), the last four
  // bytes are judged as IPv4.
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](auto b) { return b == 0; }) &&
                      a[10] == 0xff && a[11] == 0xff;
  return mapped && is_private_ipv4({a[12], a[13], a[14], a[15]});
}

bool is_internal_name(std::string_view host) {
  if (host == "localhost") return true;
  // Suffixes keep their leading dot, so "printer.lan" matches but "plan" does not; host_of has
  // already lower-cased the host and removed trailing dots.
  for (std::string_view suffix : {".localhost", ".local", ".lan", ".internal", ".home.arpa"}) {
    if (host.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

// Wraps the redacted text in an optional's debug form; an absent URL prints as None.
std::string debug_proxy_url(const std::optional<std::string>& url) {
  if (!url) return "None";
  return fmt::format("Some(\"{}\")", redact_sensitive(*url).view());
}

std::expected<panel::PanelClient, CoreError> build_panel_client(
    QueltCore& core, std::string_view panel_url, std::string_view panel_type,
    const std::optional<std::string>& proxy_url) {
  // Each cell is locked and copied in its own statement, so no two of these locks are held
  // together and the client is built only from the copies.
  std::optional<panel::SSPanelMetronConfig> sspanel = *lock_recover(core.sspanel_config,
                                                                    "sspanel_config");
  const std::string key = *lock_recover(core.middleware_key, "middleware_key");
  const std::string path = *lock_recover(core.middleware_path, "middleware_path");
  const std::string user_agent = effective_user_agent(core.identity);
  const std::optional<panel::PanelType> type = panel::parse_panel_type(panel_type);
  // The settings are read before the kind is checked, so an unknown kind still takes the three
  // locks but logs nothing.
  if (!type) {
    return std::unexpected(
        CoreError::with_params("config_panel_type_unknown", {std::string(panel_type)}));
  }
  const std::string_view base_url = without_trailing_slashes(panel_url);
  log::info(kTarget, fmt::format("[PanelClient] 构建 panel_type={} url={} proxy={} ua={}",
                                 panel_type, redact_sensitive(base_url).view(),
                                 debug_proxy_url(proxy_url), user_agent));
  return panel::PanelClient(
      client_of_kind(*type, base_url, proxy_url, std::move(sspanel), key, path, user_agent));
}

bool is_intranet_panel(std::string_view url, PreProxyForced forced) {
  const std::string host = host_of(url);
  if (host.empty()) return false;
  bool internal = false;
  // A text is matched by name only when it parses as neither an IPv4 nor an IPv6 address.
  if (auto v4 = config::parse_ipv4(host)) {
    internal = is_private_ipv4(*v4);
  } else if (auto v6 = config::parse_ipv6(host)) {
    internal = is_internal_ipv6(*v6);
  } else {
    internal = is_internal_name(host);
  }
  // forced changes only the log line; the returned value is the same for both values.
  if (internal && forced == PreProxyForced::Yes) {
    log::info(kTarget, "[PanelClient] 面板是内网地址，forced 也绕过前置代理直连",
              {{"host", host}});
  }
  return internal;
}

// The values are stored as given, empty ones included, and every V2Board-family client built
// afterwards passes them to set_middleware.
void set_middleware_config(QueltCore& core, std::string key, std::string path) {
  log::info(kTarget,
            fmt::format("[Panel] 注入中间件配置, key_len={}, path={}", key.size(), path));
  *lock_recover(core.middleware_key, "middleware_key") = std::move(key);
  *lock_recover(core.middleware_path, "middleware_path") = std::move(path);
}

}  // namespace quelt
