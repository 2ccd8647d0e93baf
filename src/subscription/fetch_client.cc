#include "subscription/fetch_client.h"

namespace quelt::subscription {

std::expected<std::shared_ptr<FetchClient>, http::HttpError> FetchClient::create(
    const std::optional<std::string>& proxy, std::optional<std::chrono::seconds> connect_timeout) {
  std::optional<std::string> normalized;
  if (proxy) {
    auto checked = http::normalize_proxy_url(*proxy);
    if (!checked) return std::unexpected(std::move(checked.error()));
    normalized = std::move(*checked);
  }
  return std::make_shared<FetchClient>(std::move(normalized), connect_timeout);
}

FetchClient::FetchClient(std::optional<std::string> normalized_proxy,
                         std::optional<std::chrono::seconds> connect_timeout)
    : proxy_(std::move(normalized_proxy)), connect_timeout_(connect_timeout) {}

std::expected<http::HttpResponse, http::HttpError> FetchClient::get(
    std::string url, std::vector<http::HttpHeader> headers, std::size_t max_body_bytes,
    std::stop_token cancel) {
  http::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.timeout = kFetchRequestTimeout;
  // Without a connect limit of its own, connecting may use the whole budget
  // of the request.
  request.connect_timeout = connect_timeout_.value_or(kFetchRequestTimeout);
  request.proxy = proxy_;
  request.redirects = http::RedirectPolicy::follow(http::kDefaultMaxRedirects);
  request.cancel = std::move(cancel);
  request.max_body_bytes = max_body_bytes;
  return http_.send(request);
}

std::expected<std::shared_ptr<FetchClient>, http::HttpError> FetchClientCache::get(
    const std::optional<std::string>& proxy, std::optional<std::chrono::seconds> connect_timeout) {
  Key key{proxy.value_or(std::string()),
          connect_timeout ? static_cast<std::uint64_t>(connect_timeout->count()) : 0};
  {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(key); it != clients_.end()) return it->second;
  }

  auto built = FetchClient::create(proxy, connect_timeout);
  if (!built) return std::unexpected(std::move(built.error()));

  std::lock_guard lock(mu_);
  if (clients_.size() >= kFetchClientCacheCapacity) clients_.clear();
  // Another caller may have stored a client for this key meanwhile; the
  // first one stored wins so that both share its connections.
  if (auto it = clients_.find(key); it != clients_.end()) return it->second;
  clients_.emplace(std::move(key), *built);
  return *built;
}

std::size_t FetchClientCache::size() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

FetchClientCache& process_fetch_client_cache() {
  static FetchClientCache cache;
  return cache;
}

std::expected<std::shared_ptr<FetchClient>, http::HttpError> subscription_fetch_client(
    const std::optional<std::string>& proxy, std::optional<std::chrono::seconds> connect_timeout) {
  return process_fetch_client_cache().get(proxy, connect_timeout);
}

}  // namespace quelt::subscription
