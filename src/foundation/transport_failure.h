#pragma once
// A request that got no answer, kept as a kind and a host so that a front
// end can say what happened in its own words ("无法连接服务器 (host)")
// instead of the HTTP client's sentence, which stays in the log. A plain
// value; building it is pure.

#include <string>
#include <string_view>

#include "platform/http.h"

namespace quelt {

struct TransportFailure {
  http::HttpError::Kind kind = http::HttpError::Kind::Other;
  // "host" or "host:port" of the request (IPv6 literals in brackets);
  // never user info, path or query, which can hold tokens. Empty when the
  // URL does not parse.
  std::string host{};

  bool operator==(const TransportFailure&) const = default;
};

// The failure of a request to `url` that ended with `error`.
[[nodiscard]] TransportFailure transport_failure_of(const http::HttpError& error,
                                                    std::string_view url);

}  // namespace quelt
