#include "engine/clash_api_client.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "engine/controller_secret.h"
#include "platform/log.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kTarget = "proxy_engine::engine";

}  // namespace

std::string control_api_url(std::uint16_t port, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

ControlApiClient::ControlApiClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), http_(std::make_unique<http::HttpClient>()) {}

http::HttpRequest ControlApiClient::to_http(const ControlRequest& request) const {
  http::HttpRequest out;
  out.method = request.method;
  out.url = control_api_url(request.port, request.path);
  out.timeout = timeout_;
  out.connect_timeout = timeout_;
  out.proxy = std::nullopt;
  out.cancel = request.cancel;
  out.max_body_bytes = kControlApiMaxBodyBytes;
  if (request.credentials == Credentials::PortSecret) {
    if (auto secret = controller_secret_for(request.port)) {
      out.headers.push_back({"Authorization", "Bearer " + *secret});
    }
  }
  if (request.json_body) {
    out.headers.push_back({"Content-Type", "application/json"});
    out.body = *request.json_body;
  }
  return out;
}

std::expected<http::HttpResponse, http::HttpError> ControlApiClient::send(
    const ControlRequest& request) const {
  return http_->send(to_http(request));
}

std::expected<http::HttpResponse, http::HttpError> ControlApiClient::send_streaming(
    const ControlRequest& request, const http::StreamReceiver& receiver) const {
  return http_->send_streaming(to_http(request), receiver);
}

std::uint64_t control_client_key(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
}

std::shared_ptr<const ControlApiClient> ControlClientCache::get(std::chrono::nanoseconds timeout) {
  const std::uint64_t key = control_client_key(timeout);
  return clients_.get(key, [key] {
    return std::make_shared<const ControlApiClient>(
        std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(key)));
  });
}

std::shared_ptr<const ControlApiClient> clash_api_client(std::chrono::nanoseconds timeout) {
  static ControlClientCache cache;
  return cache.get(timeout);
}

void warn_delay_timeout_capped(std::uint32_t requested_ms) {
  static std::once_flag once;
  std::call_once(once, [requested_ms] {
    log::warn(kTarget, "[clash-api] 测速超时超出内核可解析范围，已钉到上限",
              {{"requested_ms", requested_ms}, {"capped_ms", kDelayTimeoutCapMs}});
  });
}

}  // namespace quelt::engine
