#pragma once
// Resolving a URL reference (a redirect's Location, absolute or relative)
// against the URL it came from, and the one serialized form in which two
// URLs are compared. Over libcurl's URL parser. Pure and thread-safe.

#include <expected>
#include <string>
#include <string_view>

#include "platform/url.h"

namespace quelt::url {

enum class Fragment { Keep, Drop };

// The absolute URL that `reference` names when read against the absolute
// `base` (RFC 3986: "/x", "x", "../x", "?q", "//host/x" or a whole URL).
// Serialized as normalize_url does. Fails when `base` is not an absolute URL
// or the result does not parse.
[[nodiscard]] std::expected<std::string, UrlError> resolve_url(std::string_view base,
                                                               std::string_view reference,
                                                               Fragment fragment = Fragment::Keep);

// The canonical text of an absolute URL: scheme and host in lower case, the
// scheme's default port left out, dot segments of the path resolved, an empty
// path written "/"; with Fragment::Drop the fragment is removed.
[[nodiscard]] std::expected<std::string, UrlError> normalize_url(
    std::string_view url, Fragment fragment = Fragment::Keep);

}  // namespace quelt::url
