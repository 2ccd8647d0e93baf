/*
 * Builds and shares HTTP clients that send through the local proxy port or directly.
 * LocalProxyClientCache::get turns the second counts into millisecond key parts and asks the
 * ClientCache for that key. It passes a builder lambda that makes the proxy URL and the clamped
 * timeouts. Each LocalProxyClient then overwrites the proxy and timeouts of every request it sends
 * with its own.
 */
#include "resilience/local_proxy_client.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace quelt::resilience {
namespace {

// Seconds to milliseconds without overflow: absurd timeouts stay absurd.
std::uint64_t to_millis(std::uint64_t seconds) {
  // kMax is the largest count whose product by 1000 still fits; anything above it saturates, so
  // huge timeouts all share one key part.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max() / 1000;
  return seconds > kMax ? std::numeric_limits<std::uint64_t>::max() : seconds * 1000;
}

std::chrono::seconds clamp_seconds(std::uint64_t seconds) {
  // chrono's seconds hold at least 35 bits; a timeout beyond a century is
  // no timeout in practice.
  constexpr std::uint64_t kCentury = 100ULL * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kCentury)));
}

}  // namespace

LocalProxyClient::LocalProxyClient(std::optional<std::string> proxy, std::chrono::seconds timeout,
                                   std::optional<std::chrono::seconds> connect_timeout)
    : proxy_(std::move(proxy)), timeout_(timeout), connect_timeout_(connect_timeout) {}

std::expected<http::HttpResponse, http::HttpError> LocalProxyClient::send(
    http::HttpRequest request) {
  // Also replaces a proxy the caller set; an empty proxy_ clears it.
  request.proxy = proxy_;
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
  // Without a connect timeout, connecting is bounded by the total timeout, e.g. 10 s for both.
  request.connect_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout_.value_or(timeout_));
  return http_.send(request);
}

std::expected<std::shared_ptr<LocalProxyClient>, http::HttpError> LocalProxyClientCache::get(
    std::uint16_t port, std::uint64_t timeout_secs,
    std::optional<std::uint64_t> connect_timeout_secs) {
  // Key order is (timeout ms, port, connect ms); an absent connect timeout and 0 s both become 0.
  const Key key{to_millis(timeout_secs), port, to_millis(connect_timeout_secs.value_or(0))};
  using Built = std::expected<std::shared_ptr<LocalProxyClient>, http::HttpError>;
  return clients_.get(key, [&]() -> Built {
    std::optional<std::string> proxy;
    // Port 0 leaves the proxy empty, so the client connects directly.
    if (port != 0) {
      auto normalized = http::normalize_proxy_url(fmt::format("http://127.0.0.1:{}", port));
      if (!normalized) return std::unexpected(std::move(normalized.error()));
      proxy = std::move(*normalized);
    }
    std::optional<std::chrono::seconds> connect_timeout;
    // 0 s shares the key of "none" and means the same: no separate limit.
    if (connect_timeout_secs.value_or(0) > 0) {
      connect_timeout = clamp_seconds(*connect_timeout_secs);
    }
    return std::make_shared<LocalProxyClient>(std::move(proxy), clamp_seconds(timeout_secs),
                                              connect_timeout);
  });
}

LocalProxyClientCache& process_local_proxy_client_cache() {
  // A function-local static is built once, with thread-safe initialisation, and lives until exit.
  static LocalProxyClientCache cache;
  return cache;
}

std::expected<std::shared_ptr<LocalProxyClient>, http::HttpError> local_proxy_client(
    std::uint16_t port, std::uint64_t timeout_secs,
    std::optional<std::uint64_t> connect_timeout_secs, LocalProxyClientCache& cache) {
  return cache.get(port, timeout_secs, connect_timeout_secs);
}

}  // namespace quelt::resilience
