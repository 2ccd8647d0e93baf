#pragma once
// The client of one panel request: build_panel_client makes a PanelClient
// for a panel address, a panel kind and, for a request through the local
// pre-proxy hop, a proxy URL; is_intranet_panel tells a panel that must
// always be reached directly; set_middleware_config keeps the two settings
// that turn on request-path encryption for the V2Board-family clients.
//
// No network traffic. Cells are taken one at a time through lock_recover
// and released before the client is built from copies. Any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core_error.h"
#include "panel/panel_client.h"

namespace quelt {

class QueltCore;

// A client of the kind `panel_type` names (any spelling parse_panel_type
// accepts) for `panel_url` without its trailing '/' characters, through
// `proxy_url` when given, with the effective User-Agent; V2Board-family
// clients get the middleware settings, SSPanel clients a copy of the SSPanel
// settings. An unknown kind gives "config_panel_type_unknown" with the text
// as given, nothing logged. Logs INFO "[PanelClient] 构建 ..." otherwise.
[[nodiscard]] std::expected<panel::PanelClient, CoreError> build_panel_client(
    QueltCore& core, std::string_view panel_url, std::string_view panel_type,
    const std::optional<std::string>& proxy_url);

// Whether a pre-proxy call goes through forced mode; it only decides the
// log line of an internal panel.
enum class PreProxyForced { No, Yes };

// True when the host of `url` (with or without scheme, user info, port,
// path) is local or private: loopback, private and link-local IPv4, the
// IPv6 loopback, unique-local and link-local ranges (IPv4-mapped ones by
// their IPv4 part), "localhost" and names under .localhost, .local, .lan,
// .internal or .home.arpa. An IPv6 address counts only in brackets. In
// forced mode an internal panel logs INFO "[PanelClient] 面板是内网地址，
// forced 也绕过前置代理直连" with the field `host`.
[[nodiscard]] bool is_intranet_panel(std::string_view url, PreProxyForced forced);

// Replaces the middleware_key and middleware_path cells (logging the key's
// length only, never the key). Clients built later use the new values.
void set_middleware_config(QueltCore& core, std::string key, std::string path);

// "None", or Some("<redacted url>"): how log lines write an optional URL.
[[nodiscard]] std::string debug_proxy_url(const std::optional<std::string>& url);

}  // namespace quelt
