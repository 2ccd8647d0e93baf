#pragma once
// URL helpers over libcurl's URL parser: splitting a URL into its parts, the
// redacted origin form used in error texts, percent-encoding and the
// application/x-www-form-urlencoded body encoding.
//
// All functions are pure and thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::url {

struct UrlError {
  enum class Kind {
    Malformed,  // not a URL at all, or a part that does not parse
    BadScheme,  // no scheme, or one with characters a scheme cannot hold
    BadHost,    // missing or invalid host
    BadPort,    // port outside 1..65535 or not a number
  };

  Kind kind = Kind::Malformed;
  // "invalid URL: Port number was not a decimal number between 0 and 65535".
  // Never holds the URL: it may carry credentials or tokens.
  std::string message;
};

// The parts of an absolute URL, as written (percent-escapes are kept).
struct UrlParts {
  std::string scheme;  // lower case, e.g. "https"
  std::string user;    // empty when absent
  std::string password;
  std::string host;  // IPv6 literals keep their brackets: "[::1]"
  // The port written in the URL; empty when the URL gives none (the
  // scheme's default applies then).
  std::optional<std::uint16_t> port;
  std::string path;      // "/" when the URL has no path
  std::string query;     // without the '?'; empty when absent
  std::string fragment;  // without the '#'; empty when absent
};

// Splits an absolute URL of any scheme ("vless://..." parses too). Spaces
// and control characters are refused.
[[nodiscard]] std::expected<UrlParts, UrlError> split_url(std::string_view url);

// "scheme://host[:port]" of the URL, without user info, path, query or
// fragment, for error texts and logs: paths and queries can hold tokens.
// "<invalid url>" when the text does not parse.
std::string redacted_url(std::string_view url);

// Percent-encodes every byte except the RFC 3986 unreserved characters
// (A-Z a-z 0-9 - . _ ~), with upper-case hex digits: "a b/c" -> "a%20b%2Fc".
std::string url_encode_component(std::string_view text);

// Decodes %XX escapes (either case of hex digit). A '%' not followed by two
// hex digits stays as it is; '+' stays '+'. The result may hold any bytes.
std::string url_decode_component(std::string_view text);

// application/x-www-form-urlencoded, fields in the given order:
// {{"a", "1 2"}, {"b", "x&y"}} -> "a=1+2&b=x%26y". Keeps A-Z a-z 0-9 * - . _,
// turns space into '+', escapes every other byte.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace quelt::url
