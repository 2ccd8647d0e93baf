/*
 * Builds a TransportFailure from an HTTP client error and the request URL, keeping only the error
 * kind and the host with any port.
 */
#include "foundation/transport_failure.h"

#include <fmt/format.h>

#include "platform/url.h"

namespace quelt {

TransportFailure transport_failure_of(const http::HttpError& error, std::string_view url) {
  TransportFailure failure{.kind = error.kind};
  if (auto parts = url::split_url(url); parts) {
    failure.host = parts->port ? fmt::format("{}:{}", parts->host, *parts->port) : parts->host;
  }
  return failure;
}

}  // namespace quelt
