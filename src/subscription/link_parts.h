#pragma once
// Pieces of share links that several link readers take apart the same way:
// the "#name" fragment, the host and port, truth values of query keys, and
// comma or blank separated lists such as ALPN.
//
// Pure functions; parse_host_port logs a warning when it refuses a port.
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "subscription/reader_text.h"

namespace quelt::subscription {

struct Fragmented {
  std::string main;                     // the text before the last "#"
  std::optional<std::string> fragment;  // after it, percent-decoded; none without "#"
};

// Splits at the last "#". A "#" at the very end gives an empty fragment.
[[nodiscard]] Fragmented split_fragment(std::string_view text);

struct HostPort {
  std::string host;  // an IPv6 address without its brackets; may be empty
  std::uint16_t port = 443;
};

// Reads "host:port" from the host part of a link: the text is cut at its
// first "?" and trailing "/" are dropped; "[v6]" with an optional ":port" is
// understood (anything but ":" after "]" means port 443); otherwise the text
// is split at its last ":" (so an unbracketed IPv6 address loses its last
// group to the port). No ":" gives port 443. A port text that is not a
// decimal number up to 65535 (one leading "+" allowed) is logged at WARN
// with its text and the host's length, and gives nothing.
[[nodiscard]] std::optional<HostPort> parse_host_port(std::string_view text);

// Trimmed and ASCII lower-cased, true exactly for "true", "yes" and "1".
[[nodiscard]] bool parse_link_bool(std::string_view text);

// parse_link_bool of `key`, else of `alias`; nothing when neither is
// present (or the map is empty).
[[nodiscard]] std::optional<bool> query_bool(const QueryMap& query, std::string_view key,
                                             std::string_view alias);

// The pieces of a text between occurrences of either separator, each
// trimmed of Unicode white space, blank pieces skipped, taken one by one.
// Views the text, which must outlive it.
class TrimmedPieces {
 public:
  TrimmedPieces(std::string_view text, char first_separator, char second_separator)
      : text_(text), first_(first_separator), second_(second_separator) {}

  // The next non-blank piece, or nothing at the end of the text.
  [[nodiscard]] std::optional<std::string> next();

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  char first_;
  char second_;
};

[[nodiscard]] inline TrimmedPieces split_trimmed_pieces(std::string_view text, char first_separator,
                                                        char second_separator) {
  return TrimmedPieces(text, first_separator, second_separator);
}

// The pieces between "," and " ", trimmed, blanks dropped: "h2, http/1.1"
// gives both names in order; a text of separators only gives an empty list.
[[nodiscard]] std::vector<std::string> split_alpn_list(std::string_view text);

// Every "/?" replaced by "?", then every "/@" by "@": a slash before the
// query or the "@" carries nothing in a share link.
[[nodiscard]] std::string drop_slash_before_query_and_at(std::string_view text);

// A query-form link after its scheme: "user@host:port?query#name".
struct QueryLinkParts {
  std::optional<std::string> fragment;  // percent-decoded; none without "#"
  QueryMap query;                       // empty without "?"
  std::string body;                     // "user@host:port", still encoded
};

// Splits off the fragment, drops a slash before "?" or "@", then splits the
// query from the body.
[[nodiscard]] QueryLinkParts split_query_link(std::string_view after_scheme);

}  // namespace quelt::subscription
