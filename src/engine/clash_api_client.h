#pragma once
// The HTTP clients of the engine's control API on 127.0.0.1. Every control
// request of the program goes through a client from clash_api_client():
//
// - one shared client per whole-request time limit (in whole milliseconds),
//   so repeated calls reuse its pool of open connections;
// - never any proxy, neither a configured one nor one from the environment
//   (the environment may carry proxy settings, and a proxy would see the
//   secret);
// - "Authorization: Bearer <secret>" on every request to a port whose secret
//   the process knows (controller_secret.h), unless the request asks
//   without it; when the engine refuses that secret (401), the request is
//   sent once more with the secret renew_controller_secret gives, if any
//   (the engine was restarted by another process of this account), over a
//   new connection; the caller sees the second answer, or the 401 when
//   there is none;
// - no request goes over a connection opened before the process last
//   judged a port's listener (listener_judgements_made): while the engine
//   restarted, another account's program may have taken the port, accepted
//   a connection and kept it open;
// - only 127.0.0.1 is ever addressed: a request names a port and a path.
//
// Thread-safe: clients are shared between threads; the cache has its own
// mutex, never held while a client is built.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/client_cache.h"
#include "platform/http.h"

namespace quelt::engine {

// The largest control API answer read; GET /proxies of a big subscription
// stays far below it.
inline constexpr std::size_t kControlApiMaxBodyBytes = 64 * 1024 * 1024;
// Clients the cache holds before it is emptied for a new one.
inline constexpr std::size_t kControlClientCacheCapacity = 32;
// The largest delay-test time limit passed to the engine.
inline constexpr std::uint32_t kDelayTimeoutCapMs = 30000;

// "http://127.0.0.1:{port}{path}".
[[nodiscard]] std::string control_api_url(std::uint16_t port, std::string_view path);

// Whether a request carries the port's secret.
enum class Credentials {
  // When the process knows one for the port; refused, it is renewed once.
  PortSecret,
  // The same, never renewed: the body carries that secret as well (a whole
  // configuration), and sending it with another would install the old one.
  PortSecretAsInBody,
  // Asks whether the listener takes requests without it.
  None,
};

struct ControlRequest {
  std::string method = "GET";
  std::uint16_t port = 0;
  // From the leading "/", with the query when there is one.
  std::string path{};
  // Sent with "Content-Type: application/json" when present.
  std::optional<std::string> json_body{};
  // Aborts the request from another thread (a stopped task).
  std::stop_token cancel{};
  Credentials credentials = Credentials::PortSecret;
};

// A client whose requests all carry one total time limit (from connecting
// until the whole body has been read; no separate connect limit).
class ControlApiClient {
 public:
  explicit ControlApiClient(std::chrono::milliseconds timeout);
  ControlApiClient(const ControlApiClient&) = delete;
  ControlApiClient& operator=(const ControlApiClient&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // The answer whatever its status, or the transport failure. A body over
  // kControlApiMaxBodyBytes fails with BodyTooLarge.
  [[nodiscard]] std::expected<http::HttpResponse, http::HttpError> send(
      const ControlRequest& request) const;
  // The same, with the answer's head and body handed to `receiver` as they
  // arrive (the returned body stays empty). A refusal that is followed by a
  // second request never reaches the receiver.
  [[nodiscard]] std::expected<http::HttpResponse, http::HttpError> send_streaming(
      const ControlRequest& request, const http::StreamReceiver& receiver) const;

 private:
  http::HttpRequest to_http(const ControlRequest& request,
                            const std::optional<std::string>& secret) const;
  // Closes the pooled connections when a judgement was made since the last
  // look.
  void connect_anew_after_judgements() const;
  // Closes the pooled connections, the refused one among them.
  void resend_on_new_connection() const;

  const std::chrono::milliseconds timeout_;
  const std::unique_ptr<http::HttpClient> http_;  // thread-safe itself
  mutable std::mutex judgements_mu_;
  // listener_judgements_made() when the connections were last closed.
  mutable std::uint64_t judgements_seen_ = 0;  // guarded by judgements_mu_
};

// The cache key of a time limit: whole milliseconds (2.5009 s -> 2500);
// negative limits count as 0.
[[nodiscard]] std::uint64_t control_client_key(std::chrono::nanoseconds timeout);

// Clients by key. When a new client is about to go into a cache that holds
// kControlClientCacheCapacity or more, the whole map is emptied first;
// clients handed out earlier stay valid with their holders.
class ControlClientCache {
 public:
  [[nodiscard]] std::shared_ptr<const ControlApiClient> get(std::chrono::nanoseconds timeout);
  [[nodiscard]] std::size_t size() const { return clients_.size(); }

 private:
  ClientCache<std::uint64_t, const ControlApiClient> clients_{kControlClientCacheCapacity};
};

// The process-wide cache's client for this time limit.
[[nodiscard]] std::shared_ptr<const ControlApiClient> clash_api_client(
    std::chrono::nanoseconds timeout);

// Called by the delay test after it capped a requested time limit above
// kDelayTimeoutCapMs: the first call of the process logs the WARN line,
// later calls do nothing.
void warn_delay_timeout_capped(std::uint32_t requested_ms);

}  // namespace quelt::engine
