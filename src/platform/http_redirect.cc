#include "platform/http_redirect.h"

#include <optional>

#include "platform/ascii_text.h"
#include "platform/url.h"
#include "platform/url_resolve.h"

namespace quelt::http {
namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view url) {
  auto parts = url::split_url(url);
  if (!parts) return std::nullopt;
  std::uint16_t default_port = parts->scheme == "https" ? 443 : parts->scheme == "http" ? 80 : 0;
  return Origin{parts->scheme, ascii::lower(parts->host), parts->port.value_or(default_port)};
}

}  // namespace

bool is_followed_redirect(std::uint16_t status) {
  switch (status) {
    case 300:
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return true;
    default:
      return false;
  }
}

bool same_origin(std::string_view a, std::string_view b) {
  auto first = origin_of(a);
  auto second = origin_of(b);
  return first && second && *first == *second;
}

std::expected<RedirectHop, HttpError> next_hop(std::string_view from_url, std::string_view method,
                                               std::uint16_t status, std::string_view location,
                                               SentBody sent_body) {
  auto target = url::resolve_url(from_url, location);
  if (!target) {
    return std::unexpected(HttpError{HttpError::Kind::InvalidUrl, "redirect to an invalid URL"});
  }
  auto parts = url::split_url(*target);
  if (!parts) {
    return std::unexpected(HttpError{HttpError::Kind::InvalidUrl, "redirect to an invalid URL"});
  }
  if (parts->scheme != "http" && parts->scheme != "https") {
    return std::unexpected(HttpError{HttpError::Kind::UnsupportedProtocol,
                                     "redirect to unsupported protocol \"" + parts->scheme + "\""});
  }
  // What an https request sends, and what its answer brings, never travels
  // in clear because a server said so.
  auto from = url::split_url(from_url);
  if (from && from->scheme == "https" && parts->scheme == "http") {
    return std::unexpected(
        HttpError{HttpError::Kind::RedirectRefused, "redirect from https to http refused"});
  }
  RedirectHop hop;
  hop.method = std::string(method);
  // As browsers do: a POST answered by 301 or 302 is repeated as a GET, and
  // 303 always asks for a GET of the new place.
  const bool becomes_get =
      (status == 303 && method != "HEAD") || (method == "POST" && (status == 301 || status == 302));
  if (becomes_get) {
    hop.method = "GET";
    hop.keeps_body = false;
  }
  hop.keeps_caller_headers = same_origin(from_url, *target);
  // A 307 or 308 repeats the request with its body: to another origin that
  // would hand, say, a login form to a host the caller never chose.
  if (hop.keeps_body && sent_body == SentBody::Yes && !hop.keeps_caller_headers) {
    return std::unexpected(HttpError{HttpError::Kind::RedirectRefused,
                                     "redirect of the request body to another origin refused"});
  }
  hop.url = std::move(*target);
  return hop;
}

}  // namespace quelt::http
