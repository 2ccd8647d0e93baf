/*
 * Builds a one-off GET for the URL through the proxy with a ten-second timeout, and sends it on a
 * fresh client.
 */
#include "support/proxied_get.h"

#include <utility>

namespace quelt::testing {

std::expected<http::HttpResponse, http::HttpError> proxied_get(std::string url, std::string proxy) {
  http::HttpRequest request;
  request.url = std::move(url);
  request.proxy = std::move(proxy);
  request.timeout = std::chrono::seconds(10);
  http::HttpClient client;
  return client.send(request);
}

}  // namespace quelt::testing
