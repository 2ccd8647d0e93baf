#pragma once
// The HTTP client follows redirects itself rather than letting libcurl do
// it, because libcurl carries every custom header (API keys, tokens) along
// to whatever host a Location names; it strips only Authorization and
// Cookie. These are the rules for one followed hop. Pure and thread-safe.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace quelt::http {

// Whether an answer with this status and a non-empty Location is followed:
// 300, 301, 302, 303, 307 and 308.
bool is_followed_redirect(std::uint16_t status);

// True when both absolute URLs have the same scheme, host (ASCII case
// ignored) and port (the scheme's default when none is written). False when
// either does not parse.
bool same_origin(std::string_view a, std::string_view b);

// Whether the request being redirected sent a body (a non-empty one).
enum class SentBody { No, Yes };

// The request a followed redirect asks for.
struct RedirectHop {
  std::string url;     // absolute
  std::string method;  // GET where a 301/302 of a POST, or a 303, asks for it
  bool keeps_body = true;
  // False when the hop leaves the origin of `from_url`: the caller's own
  // headers then stay behind.
  bool keeps_caller_headers = true;
};

// The next request after an answer with `status` and `location` to a
// `method` request for `from_url`. Fails with InvalidUrl when the location
// does not resolve to a URL, UnsupportedProtocol when it names a scheme other
// than http or https, and RedirectRefused for a hop from https to http, or a
// hop (307, 308) that would send the request's body to another origin; the
// message says why without naming the URL ("redirect to unsupported protocol
// \"file\"", "redirect from https to http refused", "redirect of the request
// body to another origin refused").
[[nodiscard]] std::expected<RedirectHop, HttpError> next_hop(std::string_view from_url,
                                                             std::string_view method,
                                                             std::uint16_t status,
                                                             std::string_view location,
                                                             SentBody sent_body = SentBody::No);

}  // namespace quelt::http
