#pragma once
// A GET through an HTTP proxy, as a shell whose http_proxy names a local
// port would send it: the test's proof that a port really carries traffic.

#include <chrono>
#include <expected>
#include <string>

#include "platform/http.h"

namespace quelt::testing {

// GET `url` through the proxy `proxy` ("http://127.0.0.1:PORT"), within ten
// seconds.
std::expected<http::HttpResponse, http::HttpError> proxied_get(std::string url, std::string proxy);

}  // namespace quelt::testing
