#pragma once
// Every panel reply, and every request that got no reply, is judged here
// into either the reply's JSON document or a PanelError whose kind tells the
// caller what to do next: log in again (AuthFailed), rotate to another panel
// address (EndpointFailure, Network), or give up with the panel's message
// (Api, InvalidResponse). Also the redirect judgements of the request core,
// the telemetry record of the last failed request, and small readers of
// reply documents shared by every panel kind.
//
// Every function is reentrant and keeps no state; log lines carry URLs
// through redact_sensitive and body previews through
// redacted_document_head.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "panel/panel_error.h"
#include "platform/http.h"
#include "platform/json.h"

namespace quelt::panel {

// Judges a reply by its status (404/405 and 502-504: endpoint failure;
// 401/403: authentication, unless a 403 carries no JSON; other 5xx: API
// error; 3xx: handle_redirect; 2xx: the body as JSON, an HTML page being a
// CdnBlocked network failure; anything else: API error). `quiet` marks an
// optional request: no telemetry, failures logged as warnings, success at
// debug level. `replayable` is whether the request could be sent again as it
// was (the follow_redirects flag of a GET; false for POST).
[[nodiscard]] PanelResult<json::Value> classify_response(const http::HttpResponse& reply,
                                                         bool quiet, std::string_view user_agent,
                                                         bool replayable);

// A request that got no reply: Network with Timeout, ConnRefused (no
// connection at all), SendFailed, TooManyRedirects, DecodeFailed or Other.
// A reply whose body ran past the cap is a failed body read instead:
// InvalidResponse "Failed to read response: {error}".
[[nodiscard]] PanelError classify_transport_error(std::string_view url,
                                                  const http::HttpError& error);

// The error's text for a log line, the request URL in it redacted; causes,
// when the client reports any, follow after " <- ".
[[nodiscard]] std::string error_chain_text(const http::HttpError& error, std::string_view url = {});

// The error for a 3xx reply that is not followed: RedirectLoop when the
// Location points back at the reply's URL (for a request that is not
// replayable only on 301, 307 and 308), AuthFailed for a same-site redirect
// to a ".../login" path, Network Redirect(status) when replayable, else Api
// with an empty text.
[[nodiscard]] PanelError handle_redirect(const http::HttpResponse& reply, bool replayable);

// True when the location, read against the current URL, names the current
// URL again (fragments aside).
[[nodiscard]] bool is_redirect_loop(std::string_view current_url, std::string_view location);
// True when the location names a same-site path other than the current one
// that ends in "/login" (trailing '/' and ASCII case ignored).
[[nodiscard]] bool is_login_redirect(std::string_view current_url, std::string_view location);
// True when the target's host is the current host or a sub-domain of it
// (ASCII case ignored), and an https current URL leads to https only.
[[nodiscard]] bool is_same_site(std::string_view current_url, std::string_view target_url);

// Leaves the failed request on the telemetry scope (tag
// "panel.last_http_status", extras "panel.last_error_url" and
// "panel.last_error_body", a breadcrumb); nothing when `quiet`.
void record_last_http_error(bool quiet, std::uint16_t status, std::string_view url,
                            std::string_view body);

// True when the text, white space aside, starts with '{' or '[' and parses
// as JSON.
[[nodiscard]] bool body_looks_like_json(std::string_view text);
// "message" of an object when it is a string, else "msg" when it is one.
[[nodiscard]] std::optional<std::string> response_message(const json::Value& value);
// "head=" and the first 300 characters of the compact JSON, redacted as a
// document preview that sees enough of what follows them to mask a secret
// they cut.
[[nodiscard]] std::string body_preview(const json::Value& value);
// A non-negative JSON integer, or a string holding a decimal number >= 0
// (its integer part, clamped to 2^64-1).
[[nodiscard]] std::optional<std::uint64_t> json_as_u64(const json::Value& value);

// The answer of an operation a panel kind does not implement: logs a warning
// with the method's name and returns NotSupported carrying it.
[[nodiscard]] PanelError not_supported_default(std::string_view method);

// The header value as text when it holds only visible ASCII and tabs.
[[nodiscard]] std::optional<std::string> header_text(const http::HttpResponse& reply,
                                                     std::string_view name);

}  // namespace quelt::panel
