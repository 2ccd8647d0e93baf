#pragma once
// HTTP clients whose every request goes through the local HTTP proxy on
// 127.0.0.1 at a given port (the running engine's mixed port), or, for port
// 0, connects directly. Clients are shared by (timeout, port, connect
// timeout), so that repeated callers reuse one client and its pooled
// connections.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "platform/client_cache.h"
#include "platform/http.h"

namespace quelt::resilience {

// One client bound to its proxy and timeouts. Thread-safe: any number of
// threads may send through it at once.
class LocalProxyClient {
 public:
  // Use local_proxy_client(); public only for std::make_shared.
  LocalProxyClient(std::optional<std::string> proxy, std::chrono::seconds timeout,
                   std::optional<std::chrono::seconds> connect_timeout);
  LocalProxyClient(const LocalProxyClient&) = delete;
  LocalProxyClient& operator=(const LocalProxyClient&) = delete;

  // Sends `request` with this client's proxy (none: no proxy at all) and
  // timeouts in place of the request's own. Without a connect timeout only
  // the total timeout bounds connecting.
  [[nodiscard]] std::expected<http::HttpResponse, http::HttpError> send(http::HttpRequest request);

  // "http://127.0.0.1:{port}" as the HTTP layer completes it; none for port 0.
  const std::optional<std::string>& proxy() const { return proxy_; }

 private:
  const std::optional<std::string> proxy_;
  const std::chrono::seconds timeout_;
  const std::optional<std::chrono::seconds> connect_timeout_;
  http::HttpClient http_;
};

// The cache behind local_proxy_client. At most kCapacity clients: an insert
// that finds kCapacity or more first empties the map (handles already given
// out keep working). Thread-safe; the lock is never held while a client is
// built.
class LocalProxyClientCache {
 public:
  static constexpr std::size_t kCapacity = 16;

  // The cached client for the key (request timeout, port, connect timeout;
  // no connect timeout keys like 0 s), or a new one stored under it. When
  // two callers build the same key at once, both end with the one stored
  // first.
  [[nodiscard]] std::expected<std::shared_ptr<LocalProxyClient>, http::HttpError> get(
      std::uint16_t port, std::uint64_t timeout_secs,
      std::optional<std::uint64_t> connect_timeout_secs);

  std::size_t size() const { return clients_.size(); }

 private:
  using Key = std::tuple<std::uint64_t, std::uint16_t, std::uint64_t>;

  ClientCache<Key, LocalProxyClient> clients_{kCapacity};
};

// The process-wide cache, created on first use and kept until exit.
LocalProxyClientCache& process_local_proxy_client_cache();

// A shared client from `cache`: through "http://127.0.0.1:{port}" for every
// scheme, or direct (whatever the environment's proxy variables say) for
// port 0. No default headers, no User-Agent. Never waits on the network.
[[nodiscard]] std::expected<std::shared_ptr<LocalProxyClient>, http::HttpError> local_proxy_client(
    std::uint16_t port, std::uint64_t timeout_secs,
    std::optional<std::uint64_t> connect_timeout_secs,
    LocalProxyClientCache& cache = process_local_proxy_client_cache());

}  // namespace quelt::resilience
