/*
 * Builds the transport under every panel request and caches it per proxy and token. The proxy text
 * is normalized first, and a text that cannot be used means a direct connection. PanelTransport
 * wraps one platform HTTP client and stamps the panel timeouts, manual redirects, the proxy and
 * the reply-size cap onto every request it sends. build_http_client reports a failure as text,
 * build_http_client_or_log turns that into nullptr, and HttpClientCache::get runs both only when a
 * key is missing.
 */
#include "panel/panel_transport.h"

#include <atomic>
#include <new>

#include "platform/ascii_text.h"
#include "platform/log.h"

namespace quelt::panel {
namespace {

constexpr std::string_view kTarget = "proxy_panel::client";

// Gives none both when no proxy is given and when normalization rejects the text.
std::optional<std::string> usable_proxy(std::optional<std::string_view> proxy) {
  if (!proxy) return std::nullopt;
  // A text without a scheme ("host:port") names an HTTP proxy.
  auto normalized = http::normalize_proxy_url(*proxy);
  if (!normalized) return std::nullopt;
  return std::move(*normalized);
}

// Header names compare ASCII case-insensitively, so a caller's "user-agent" also suppresses the
// default.
bool has_header(const http::HttpRequest& request, std::string_view name) {
  for (const auto& header : request.headers) {
    if (ascii::iequals(header.name, name)) return true;
  }
  return false;
}

}  // namespace

PanelTransport::PanelTransport(std::optional<std::string> proxy)
    : proxy_(std::move(proxy)), client_(std::make_unique<http::HttpClient>()) {}

std::expected<http::HttpResponse, http::HttpError> PanelTransport::send(
    http::HttpRequest request) const {
  // These fields are overwritten on every call, so whatever the caller set in them is replaced.
  request.timeout = kPanelRequestTimeout;
  request.connect_timeout = kPanelConnectTimeout;
  request.redirects = http::RedirectPolicy::manual();
  request.proxy = proxy_;
  request.max_body_bytes = kMaxPanelReplyBytes;
  if (!has_header(request, "User-Agent")) {
    request.headers.push_back({"User-Agent", std::string(kDefaultPanelUserAgent)});
  }
  return client_->send(request);
}

std::expected<SharedTransport, std::string> build_http_client(
    std::optional<std::string_view> proxy) {
  try {
    return std::make_shared<const PanelTransport>(usable_proxy(proxy));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("cannot create the HTTP client: out of memory"));
  }
}

SharedTransport build_http_client_or_log(std::expected<SharedTransport, std::string> built) {
  if (built) return std::move(*built);
  // A static shared by every call, so exchange lets only the first failing caller in the process
  // write the error line.
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    log::error(kTarget, "[panel] 构建面板 HTTP 客户端失败，该客户端的所有请求都将失败",
               {{"error", built.error()}});
  }
  return nullptr;
}

SharedTransport HttpClientCache::get(std::optional<std::string_view> proxy,
                                     std::string_view token) {
  // No proxy and an empty proxy text both give the key "", so they share one client.
  const Key key{std::string(proxy.value_or("")), std::string(token)};
  return clients_.get(key, [proxy] { return build_http_client_or_log(build_http_client(proxy)); });
}

HttpClientCache& process_http_client_cache() {
  static HttpClientCache cache;
  return cache;
}

}  // namespace quelt::panel
