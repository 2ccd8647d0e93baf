/*
 * Builds the panel requests: a URL from the base, the API prefix or the encrypted middleware path,
 * then headers in a fixed order. A GET runs through get_following, which follows redirects by
 * hand, and a POST runs through send_post. Both call send, which turns transport failures into
 * PanelError, and each reply is then judged by classify_response or handle_redirect. The setters
 * must run before requests start, because requests only read the stored User-Agent, token, key and
 * IV.
 */
#include "panel/panel_http_client.h"

#include <fmt/format.h>

#include "foundation/path_crypto.h"
#include "foundation/redact.h"
#include "panel/classify.h"
#include "panel/log_redaction.h"
#include "panel/ui_locale.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "platform/url.h"
#include "platform/url_resolve.h"

namespace quelt::panel {
namespace {

HeaderList form_headers() {
  return {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
}

constexpr std::string_view kTarget = "proxy_panel::client";

// The error every request returns when the transport is null, before any request is built.
PanelError no_client() { return PanelError::network(FailureKind::of(FailureKind::Kind::Other)); }

}  // namespace

PanelHttpClient::PanelHttpClient(SharedTransport http_client, std::string_view base_url,
                                 std::string_view api_prefix)
    : base_url_(base_url), api_prefix_(api_prefix), http_client_(std::move(http_client)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

void PanelHttpClient::set_user_agent(std::string_view user_agent) {
  const std::string_view trimmed = unicode::trim(user_agent);
  if (trimmed.empty()) {
    log::debug(kTarget, "[panel] User-Agent 留空 → 走 builder fallback (App/0.0.0)");
  } else {
    log::debug(kTarget, fmt::format("[panel] 设置 User-Agent ua={}", trimmed));
  }
  user_agent_ = trimmed;
}

// The outcome depends on the case. A 16-byte key with path "/ez" stores the key, path and a new
// IV. An empty key with an empty path turns encryption off silently. A 20-byte key logs a warning
// and turns it off. A valid key with an empty path logs at debug level and turns it off.
void PanelHttpClient::set_middleware(std::string_view key, std::string_view path) {
  const std::size_t key_len = key.size();
  const std::size_t path_len = path.size();
  const bool key_valid = key_len == 16 || key_len == 24 || key_len == 32;
  if (key_valid && path_len != 0) {
    auto iv = random_iv_hex();
    if (iv) {
      middleware_key_ = std::string(key);
      middleware_path_ = path;
      middleware_iv_ = std::move(*iv);
      // The key itself never reaches a log line, only its length.
      log::debug(kTarget, fmt::format("[PanelHttpClient] 🔐 中间件加密已启用 (key_len={}, "
                                      "path={}, iv={}...)",
                                      key_len, redacted(path),
                                      std::string_view(*middleware_iv_).substr(0, 8)));
      return;
    }
    // IV generation failed, so control falls through to the debug line and the resets below,
    // leaving encryption off.
    log::warn(
        kTarget,
        fmt::format("[PanelHttpClient] ⚠️ 无法生成中间件 IV，本次不启用加密: {}",
                    iv.error()));
  } else if (key_len == 0 && path_len == 0) {
    middleware_key_.reset();
    middleware_iv_.reset();
    return;
  } else if (!key_valid && key_len != 0) {
    log::warn(kTarget, fmt::format("[PanelHttpClient] ⚠️ 中间件 key 长度 {} 非法（须 "
                                   "16/24/32），本次不启用加密",
                                   key_len));
  }
  log::debug(kTarget, fmt::format("[PanelHttpClient] 中间件加密未启用 (key_len={} path_len={} "
                                  "条件未满足 key>=16 && path 非空)",
                                  key_len, path_len));
  // Both are reset so that encryption_on() is false and append_common_headers sends no X-IV.
  middleware_key_.reset();
  middleware_iv_.reset();
}

void PanelHttpClient::inject_token(std::string_view token) {
  // Only the token's length is logged: any part of it helps a guesser.
  log::debug(kTarget, fmt::format("[panel] 🔐 注入 token base_url={} prefix={} len={}",
                                  redacted(base_url_), api_prefix_, token.size()));
  token_ = std::string(token);
}

std::string PanelHttpClient::request_url(std::string_view path) const {
  // The encrypted path already carries the middleware path, so only the base is put in front of it
  // and the API prefix is left out.
  if (encryption_on()) {
    auto encrypted = encrypt_path(path, *middleware_key_, *middleware_iv_, middleware_path_);
    if (encrypted) {
      log::debug(kTarget,
                 fmt::format("[Middleware] {} → {}", redacted(path), redacted(*encrypted)));
      return base_url_ + *encrypted;
    }
    // Falling back to the plain path keeps the request working, but the X-IV header is still sent
    // because middleware_iv_ stays set.
    log::warn(kTarget, fmt::format("[Middleware] 加密失败，使用原路径: {}", encrypted.error()));
  }
  return base_url_ + api_prefix_ + std::string(path);
}

void PanelHttpClient::append_common_headers(HeaderList& headers, Shape shape) const {
  // The headers come in this order: X-IV, User-Agent, both locale headers, then Authorization.
  // They are appended after whatever the caller has already put in the list.
  if (middleware_iv_) headers.push_back({"X-IV", *middleware_iv_});
  if (!user_agent_.empty()) headers.push_back({"User-Agent", user_agent_});
  if (auto locale = current_ui_locale()) {
    headers.push_back({"content-language", *locale});
    headers.push_back({"Accept-Language", *locale});
  }
  // A cookie GET authenticates through its Cookie header alone, so the stored token is left out.
  if (shape != Shape::GetWithCookie && token_) headers.push_back({"Authorization", *token_});
}

std::expected<http::HttpResponse, PanelError> PanelHttpClient::send(
    http::HttpRequest request) const {
  auto reply = http_client_->send(request);
  // The request URL is passed along so the error can be classified for this endpoint.
  if (!reply) return std::unexpected(classify_transport_error(request.url, reply.error()));
  return std::move(*reply);
}

PanelResult<json::Value> PanelHttpClient::get_following(std::string url, HeaderList headers,
                                                        bool follow_redirects,
                                                        std::stop_token stop) const {
  if (!http_client_) return std::unexpected(no_client());
  // A budget of 0 makes every 3xx skip the redirect branch and go straight to classify_response.
  const int budget = follow_redirects ? kMaxRedirectHops : 0;
  int hops = 0;
  for (;;) {
    http::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = headers;
    request.cancel = stop;
    auto reply = send(std::move(request));
    if (!reply) return std::unexpected(std::move(reply.error()));
    // With the budget at 4, four redirects are followed and a fifth 3xx reply is classified as it
    // stands.
    if (reply->status >= 300 && reply->status <= 399 && hops < budget) {
      auto target = [&]() -> std::optional<std::string> {
        auto location = header_text(*reply, "Location");
        if (!location) return std::nullopt;
        // A Location pointing back to the same URL or to a login page is not followed, so the 3xx
        // reply itself is classified.
        if (is_redirect_loop(url, *location) || is_login_redirect(url, *location)) {
          return std::nullopt;
        }
        // A relative Location is resolved against the current URL, and the result is followed only
        // if it stays on the same site.
        auto resolved = url::resolve_url(url, unicode::trim(*location));
        if (!resolved || !is_same_site(url, *resolved)) return std::nullopt;
        return std::move(*resolved);
      }();
      if (target) {
        log::info(kTarget, "[panel] 跟随重定向",
                  {{"from", redacted(url)},
                   {"to", redacted(*target)},
                   {"status", unsigned{reply->status}}});
        // The same headers, including Authorization, are re-sent to the new URL, which is why only
        // same-site targets are accepted.
        url = std::move(*target);
        ++hops;
        continue;
      }
    }
    // The flag is passed so classify_response can tell whether redirects were being followed when
    // it judges a 3xx reply.
    return classify_response(*reply, quiet_, user_agent_, follow_redirects);
  }
}

PanelResult<json::Value> PanelHttpClient::get(std::string_view path, const HeaderList& extra,
                                              bool follow_redirects, std::stop_token stop) const {
  std::string url = request_url(path);
  log::debug(kTarget, fmt::format("GET 请求 {}", redacted(url)));
  HeaderList headers;
  append_common_headers(headers, Shape::Get);
  // Caller headers come after the common ones.
  headers.insert(headers.end(), extra.begin(), extra.end());
  return get_following(std::move(url), std::move(headers), follow_redirects, std::move(stop));
}

PanelResult<json::Value> PanelHttpClient::get_with_cookie(std::string_view path,
                                                          std::string_view cookie,
                                                          const HeaderList& extra,
                                                          bool follow_redirects,
                                                          std::stop_token stop) const {
  std::string url = request_url(path);
  log::debug(kTarget, fmt::format("GET 带 cookie {}", redacted(url)));
  // Cookie and Accept come first, then the common headers, then the caller's headers.
  HeaderList headers = {{"Cookie", std::string(cookie)}, {"Accept", "application/json"}};
  append_common_headers(headers, Shape::GetWithCookie);
  headers.insert(headers.end(), extra.begin(), extra.end());
  return get_following(std::move(url), std::move(headers), follow_redirects, std::move(stop));
}

std::expected<http::HttpResponse, PanelError> PanelHttpClient::send_post(
    std::string url, HeaderList headers, std::string body, Shape shape,
    std::stop_token stop) const {
  // This null check protects the dereference in send, which every POST variant reaches only
  // through here.
  if (!http_client_) return std::unexpected(no_client());
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  append_common_headers(request.headers, shape);
  request.cancel = std::move(stop);
  return send(std::move(request));
}

PanelResult<json::Value> PanelHttpClient::post_form(std::string_view path, const FormFields& fields,
                                                    std::stop_token stop) const {
  std::string url = request_url(path);
  log::debug(kTarget, fmt::format("POST 表单请求 {}", redacted(url)));
  // The fields are encoded in their given order, and the caller's form headers come before the
  // common ones.
  auto reply = send_post(std::move(url), form_headers(), url::form_encode(fields), Shape::Form,
                         std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // POSTs never follow redirects, so false is passed to classify_response.
  return classify_response(*reply, quiet_, user_agent_, false);
}

PanelResult<http::HttpResponse> PanelHttpClient::post_form_raw(std::string_view path,
                                                               const FormFields& fields,
                                                               std::stop_token stop) const {
  std::string url = request_url(path);
  log::debug(kTarget, fmt::format("POST 表单原始响应 {}", redacted(url)));
  auto reply = send_post(std::move(url), form_headers(), url::form_encode(fields), Shape::Form,
                         std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Only a 3xx becomes an error. Any 2xx, 4xx or 5xx reply is returned unjudged for the caller to
  // read.
  if (reply->status >= 300 && reply->status <= 399) {
    return std::unexpected(handle_redirect(*reply, false));
  }
  return std::move(*reply);
}

PanelResult<json::Value> PanelHttpClient::post_json(std::string_view path, const json::Value& body,
                                                    std::stop_token stop) const {
  std::string url = request_url(path);
  log::debug(kTarget, fmt::format("POST 请求 {}", redacted(url)));
  auto reply = send_post(std::move(url), {{"Content-Type", "application/json"}}, json::dump(body),
                         Shape::Json, std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return classify_response(*reply, quiet_, user_agent_, false);
}

// The token only chooses the cached transport. The client starts without Authorization until
// inject_token is called.
PanelHttpClient shared_http_client(std::string_view base_url, std::string_view api_prefix,
                                   std::optional<std::string_view> proxy, std::string_view token,
                                   HttpClientCache& cache) {
  return PanelHttpClient(cache.get(proxy, token), base_url, api_prefix);
}

}  // namespace quelt::panel
