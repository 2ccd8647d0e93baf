/*
 * Builds subscription HTTP clients and hands them out through a process-wide cache keyed by proxy
 * text and connect timeout. create checks and normalizes the proxy before any client exists, so a
 * client only holds a proxy URL the HTTP layer accepted. get fills one GET request from the
 * client's fixed settings plus the caller's URL, headers, body limit and stop token.
 * subscription_fetch_client is the usual entry point: it goes through process_fetch_client_cache,
 * and that cache calls create only when it has no client for the key.
 */
#include "subscription/fetch_client.h"

namespace quelt::subscription {

std::expected<std::shared_ptr<FetchClient>, http::HttpError> FetchClient::create(
    const std::optional<std::string>& proxy, std::optional<std::chrono::seconds> connect_timeout) {
  std::optional<std::string> normalized;
  if (proxy) {
    auto checked = http::normalize_proxy_url(*proxy);
    // An unreadable proxy's error is passed on unchanged, and no client is built.
    if (!checked) return std::unexpected(std::move(checked.error()));
    normalized = std::move(*checked);
  }
  // With no proxy given, `normalized` stays empty and the client connects directly.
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
  // The key holds the proxy text as the caller wrote it, before normalization, so two spellings
  // that normalize alike still get separate entries.
  const Key key{proxy.value_or(std::string()),
                connect_timeout ? static_cast<std::uint64_t>(connect_timeout->count()) : 0};
  // The factory lambda captures the arguments by reference, so it may only run within this call.
  return clients_.get(key, [&] { return FetchClient::create(proxy, connect_timeout); });
}

FetchClientCache& process_fetch_client_cache() {
  // A function-local static is built once, on the first call, and C++ makes that first
  // construction thread-safe.
  static FetchClientCache cache;
  return cache;
}

std::expected<std::shared_ptr<FetchClient>, http::HttpError> subscription_fetch_client(
    const std::optional<std::string>& proxy, std::optional<std::chrono::seconds> connect_timeout) {
  return process_fetch_client_cache().get(proxy, connect_timeout);
}

}  // namespace quelt::subscription
