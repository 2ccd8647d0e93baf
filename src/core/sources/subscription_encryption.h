#pragma once
// Subscription URLs for panels behind the operator's decrypting middleware:
// a candidate subscription URL whose host is one of the panel API hosts
// gets its path and query encrypted into the path (behind the middleware
// path) and the download sends the IV in one X-IV header. URLs on any other
// host, the operator's pure subscription hosts included, stay as they are.
//
// Pure computations on their inputs (only the IV's random source is
// shared); any thread. The middleware key is never logged, only its length.

#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/core_error.h"

namespace quelt {

struct EncryptedSubscriptionUrls {
  // One per input URL, in order: rewritten, or the input text.
  std::vector<std::string> urls{};
  // {("X-IV", iv)} when at least one URL was rewritten, else empty.
  std::vector<std::pair<std::string, std::string>> headers{};
};

struct MiddlewareSettings {
  std::string_view key{};   // 16, 24 or 32 bytes; anything else: no encryption
  std::string_view path{};  // the middleware path; empty: "/api/v1"
  // JSON array of objects with a string "url": the panel API URLs.
  std::string_view api_urls_json{};
  // JSON array of strings: the operator's pure subscription URLs.
  std::string_view subscription_urls_json{};
  // Put before the plain path (trailing "/" ignored); may be empty.
  std::string_view subscription_prefix{};
};

// Rewrites the URLs on API hosts: the plain text is the subscription
// prefix and the URL's path without the first matching API URL path, plus
// "?query"; the new path is that API path, the middleware path, "/" and the
// token; the query goes, the fragment and port stay. One IV for the call.
// Never fails: an invalid key, no API host or an encryption failure leaves
// the URLs (or that URL) as given.
[[nodiscard]] EncryptedSubscriptionUrls encrypt_subscription_urls_if_needed(
    const std::vector<std::string>& urls, const MiddlewareSettings& settings);

// The hosts of the `url` members of a JSON array of objects and of the
// strings of a JSON array of URL texts: lower case, without port or user
// info. Texts that are not such arrays, and URLs without scheme or host,
// add nothing.
[[nodiscard]] std::unordered_set<std::string> collect_url_fields(std::string_view objects_json,
                                                                 std::string_view urls_json);

// encrypt_path with the middleware's key, IV and path; a failure is
// "config_encrypt_failed" (the reason only in its ERROR line).
[[nodiscard]] std::expected<std::string, CoreError> encrypt_url_path(std::string_view path,
                                                                     std::string_view key,
                                                                     std::string_view iv,
                                                                     std::string_view prefix);

}  // namespace quelt
