#pragma once
// The HTTP client under every panel request: one platform client (its own
// cookie store and connection pool) with the panel settings: 30 s per
// request, 10 s to connect, the User-Agent "App/0.0.0" when a request names
// none, no automatic redirects (every 3xx reaches the caller), and the proxy
// when one is usable (otherwise direct, whatever the environment says).
//
// Also the process-wide cache that lets every request of one token through
// one proxy share one such client, whatever panel address it goes to.
//
// Thread-safe: a transport may send from any number of threads at once.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/client_cache.h"
#include "platform/http.h"

namespace quelt::panel {

inline constexpr std::chrono::milliseconds kPanelRequestTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kPanelConnectTimeout = std::chrono::seconds(10);
inline constexpr std::string_view kDefaultPanelUserAgent = "App/0.0.0";
// Panel replies are small JSON documents; a reply beyond this is refused
// (a failure of reading the body) rather than held in memory.
inline constexpr std::size_t kMaxPanelReplyBytes = 64 * 1024 * 1024;

class PanelTransport {
 public:
  // `proxy` must be usable (see build_http_client); none goes direct.
  explicit PanelTransport(std::optional<std::string> proxy);
  PanelTransport(const PanelTransport&) = delete;
  PanelTransport& operator=(const PanelTransport&) = delete;

  // Sends with the panel settings; the request's method, URL, headers, body
  // and stop token are kept, everything else is set here. A request without
  // a User-Agent header gets kDefaultPanelUserAgent.
  [[nodiscard]] std::expected<http::HttpResponse, http::HttpError> send(
      http::HttpRequest request) const;

  // The proxy every request goes through, or none.
  [[nodiscard]] const std::optional<std::string>& proxy() const { return proxy_; }
  // The cookies that replies have left in the store.
  [[nodiscard]] std::vector<http::Cookie> cookies() const { return client_->cookies(); }

 private:
  const std::optional<std::string> proxy_;
  const std::unique_ptr<http::HttpClient> client_;
};

using SharedTransport = std::shared_ptr<const PanelTransport>;

// A client with the settings above. A proxy text with a scheme other than
// http, https, socks4, socks4a, socks5 or socks5h, or one that names no
// host, is dropped silently (the client goes direct). Fails only when the
// platform client cannot be created.
[[nodiscard]] std::expected<SharedTransport, std::string> build_http_client(
    std::optional<std::string_view> proxy);

// The client, or nullptr after an ERROR line (only the first failure in the
// process is logged); requests on a nullptr client fail with Network Other.
[[nodiscard]] SharedTransport build_http_client_or_log(
    std::expected<SharedTransport, std::string> built);

// Clients by (proxy text, token), at most kCapacity of them: an insertion
// that finds the map full empties it first. The lock is never held while a
// client is built.
class HttpClientCache {
 public:
  static constexpr std::size_t kCapacity = 8;

  // The cached client of the key, or a new one (built outside the lock and
  // cached; a client another caller cached meanwhile wins). nullptr when the
  // build failed (logged, nothing cached).
  [[nodiscard]] SharedTransport get(std::optional<std::string_view> proxy, std::string_view token);
  [[nodiscard]] std::size_t size() const { return clients_.size(); }

 private:
  using Key = std::pair<std::string, std::string>;  // proxy ("" for none), token

  ClientCache<Key, SharedTransport::element_type> clients_{kCapacity};
};

// The process's cache, the one every shared_http_client call uses by default.
[[nodiscard]] HttpClientCache& process_http_client_cache();

}  // namespace quelt::panel
