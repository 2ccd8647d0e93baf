#include "engine/clash_api_client.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "engine/controller_secret.h"
#include "engine/ownership/engine_listener.h"
#include "platform/log.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kTarget = "proxy_engine::engine";
// The engine's answer to a request without its secret, or with another.
constexpr std::uint16_t kRefusedStatus = 401;

std::optional<std::string> secret_to_send(const ControlRequest& request) {
  if (request.credentials == Credentials::None) return std::nullopt;
  return controller_secret_for(request.port);
}

// Whether `status` refused a secret that the request may renew.
bool renewable_refusal(const ControlRequest& request, const std::optional<std::string>& sent,
                       std::uint16_t status) {
  return sent && status == kRefusedStatus && request.credentials == Credentials::PortSecret;
}

void note_second_answer(std::uint16_t port, std::string_view renewed, std::uint16_t status) {
  if (status == kRefusedStatus) mark_controller_secret_refused(port, renewed);
}

}  // namespace

std::string control_api_url(std::uint16_t port, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

ControlApiClient::ControlApiClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), http_(std::make_unique<http::HttpClient>()) {}

// The secret to send is read before this: a secret renewed after a
// judgement is only ever sent once that judgement has been seen here.
void ControlApiClient::connect_anew_after_judgements() const {
  std::lock_guard lock(judgements_mu_);
  const std::uint64_t made = listener_judgements_made();
  if (made == judgements_seen_) return;
  judgements_seen_ = made;
  http_->close_connections();
}

// The refusal may have come from a program that accepted the connection
// while the port was free and kept it open: the renewed secret never goes
// over a connection opened before the refusal.
void ControlApiClient::resend_on_new_connection() const {
  std::lock_guard lock(judgements_mu_);
  judgements_seen_ = listener_judgements_made();
  http_->close_connections();
}

http::HttpRequest ControlApiClient::to_http(const ControlRequest& request,
                                            const std::optional<std::string>& secret) const {
  http::HttpRequest out;
  out.method = request.method;
  out.url = control_api_url(request.port, request.path);
  out.timeout = timeout_;
  out.connect_timeout = timeout_;
  out.proxy = std::nullopt;
  out.cancel = request.cancel;
  out.max_body_bytes = kControlApiMaxBodyBytes;
  if (secret) out.headers.push_back({"Authorization", "Bearer " + *secret});
  if (request.json_body) {
    out.headers.push_back({"Content-Type", "application/json"});
    out.body = *request.json_body;
  }
  return out;
}

std::expected<http::HttpResponse, http::HttpError> ControlApiClient::send(
    const ControlRequest& request) const {
  const std::optional<std::string> secret = secret_to_send(request);
  connect_anew_after_judgements();
  auto answer = http_->send(to_http(request, secret));
  if (!answer || !renewable_refusal(request, secret, answer->status)) return answer;
  const auto renewed = renew_controller_secret(request.port, *secret);
  if (!renewed) return answer;
  resend_on_new_connection();
  auto again = http_->send(to_http(request, renewed));
  if (again) note_second_answer(request.port, *renewed, again->status);
  return again;
}

std::expected<http::HttpResponse, http::HttpError> ControlApiClient::send_streaming(
    const ControlRequest& request, const http::StreamReceiver& receiver) const {
  const std::optional<std::string> secret = secret_to_send(request);
  // A refusal of the secret is held back until it is known whether a
  // renewed secret follows it.
  std::optional<http::HttpResponse> refusal;
  std::string refusal_body;
  const http::StreamReceiver holding{
      .on_head =
          [&](const http::HttpResponse& head) {
            if (renewable_refusal(request, secret, head.status)) {
              refusal = head;
              return true;
            }
            return !receiver.on_head || receiver.on_head(head);
          },
      .on_chunk =
          [&](std::string_view chunk) {
            if (refusal) {
              refusal_body.append(chunk);
              return true;
            }
            return !receiver.on_chunk || receiver.on_chunk(chunk);
          },
  };
  connect_anew_after_judgements();
  auto answer = http_->send_streaming(to_http(request, secret), holding);
  if (!refusal) return answer;
  if (const auto renewed = renew_controller_secret(request.port, *secret)) {
    resend_on_new_connection();
    auto again = http_->send_streaming(to_http(request, renewed), receiver);
    if (again) note_second_answer(request.port, *renewed, again->status);
    return again;
  }
  // The refusal stands: the receiver gets it as it came.
  if ((!receiver.on_head || receiver.on_head(*refusal)) && receiver.on_chunk &&
      !refusal_body.empty()) {
    (void)receiver.on_chunk(refusal_body);
  }
  return answer;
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
