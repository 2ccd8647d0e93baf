#pragma once
// The HTTP clients subscription downloads go through, and the process-wide
// cache that lets every download through the same proxy with the same
// connect timeout reuse one client and its pooled connections.
//
// A client sends through exactly the proxy it was built with, or through
// none at all (never one from the environment), follows up to 10 redirects,
// checks server certificates, and gives each request 30 seconds from
// connecting until the body has been read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/client_cache.h"
#include "platform/http.h"

namespace quelt::subscription {

inline constexpr std::chrono::seconds kFetchRequestTimeout{30};
inline constexpr std::size_t kFetchClientCacheCapacity = 8;

// One subscription HTTP client. Thread-safe: shared by every download that
// uses the same settings. Obtain it from a FetchClientCache or create().
class FetchClient {
 public:
  // `proxy` is read as the HTTP layer reads proxy URLs (http, https,
  // socks4, socks4a, socks5, socks5h; no scheme means http; SOCKS without a
  // port means 1080). A proxy it cannot read is the error, and so no client.
  // Without a connect timeout only the 30-second total bounds connecting.
  [[nodiscard]] static std::expected<std::shared_ptr<FetchClient>, http::HttpError> create(
      const std::optional<std::string>& proxy, std::optional<std::chrono::seconds> connect_timeout);

  // Use create(); public only for std::make_shared.
  FetchClient(std::optional<std::string> normalized_proxy,
              std::optional<std::chrono::seconds> connect_timeout);
  FetchClient(const FetchClient&) = delete;
  FetchClient& operator=(const FetchClient&) = delete;

  // GET `url` with `headers` in order; any status is an answer. A body of
  // more than `max_body_bytes` ends the transfer with BodyTooLarge. A stop
  // request on `cancel` abandons the request.
  [[nodiscard]] std::expected<http::HttpResponse, http::HttpError> get(
      std::string url, std::vector<http::HttpHeader> headers, std::size_t max_body_bytes,
      std::stop_token cancel = {});

  // The completed proxy URL, or none for a direct client.
  const std::optional<std::string>& proxy() const { return proxy_; }
  std::optional<std::chrono::seconds> connect_timeout() const { return connect_timeout_; }

 private:
  const std::optional<std::string> proxy_;
  const std::optional<std::chrono::seconds> connect_timeout_;
  http::HttpClient http_;
};

// Clients by (proxy URL text as given, connect timeout seconds); a missing
// proxy keys as the empty text and a missing timeout as 0. At most
// kFetchClientCacheCapacity clients: storing one more first drops them all
// (handles already given out keep working). Thread-safe; the lock is never
// held while a client is built.
class FetchClientCache {
 public:
  // The cached client for the key, or a new one stored under it. A client
  // that cannot be built (unreadable proxy) is the error and is not cached.
  [[nodiscard]] std::expected<std::shared_ptr<FetchClient>, http::HttpError> get(
      const std::optional<std::string>& proxy, std::optional<std::chrono::seconds> connect_timeout);

  std::size_t size() const { return clients_.size(); }

 private:
  using Key = std::pair<std::string, std::uint64_t>;

  ClientCache<Key, FetchClient> clients_{kFetchClientCacheCapacity};
};

// The process-wide cache, created on first use and kept until exit.
FetchClientCache& process_fetch_client_cache();

// A client from the process-wide cache.
[[nodiscard]] std::expected<std::shared_ptr<FetchClient>, http::HttpError>
subscription_fetch_client(const std::optional<std::string>& proxy,
                          std::optional<std::chrono::seconds> connect_timeout);

}  // namespace quelt::subscription
