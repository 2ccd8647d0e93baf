#pragma once
// Redaction of secrets in text bound for log lines, telemetry and error
// messages: subscription tokens in URL paths, sensitive query parameters,
// the user info of URLs, credential fields of JSON or YAML previews, e-mail
// addresses. The replacement text is "<redacted>" (mask_email uses "***").
// Pure functions, thread-safe; the two regular expressions are compiled once
// on first use.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace quelt {

// The result of a redaction that usually changes nothing: either a view of
// the caller's text (nothing was redacted, nothing was copied) or the
// redacted copy, which it owns. An unchanged result views the argument, so
// it must not outlive it.
class RedactedText {
 public:
  static RedactedText unchanged(std::string_view original) { return RedactedText(original); }
  static RedactedText redacted(std::string text) { return RedactedText(std::move(text)); }

  std::string_view view() const noexcept { return owns_ ? std::string_view(owned_) : original_; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as the text
  std::string str() const { return std::string(view()); }
  // False when this views the caller's text.
  bool owns_copy() const noexcept { return owns_; }

  friend bool operator==(const RedactedText& a, std::string_view b) { return a.view() == b; }

 private:
  explicit RedactedText(std::string_view original) : original_(original), owns_(false) {}
  explicit RedactedText(std::string text) : owned_(std::move(text)), owns_(true) {}

  std::string_view original_;
  std::string owned_;
  bool owns_;
};

// Replaces the user info of every URL of any scheme ("socks5://u:p@h"
// becomes "socks5://<redacted>@h"), the path segment after "/link/", "/sub/"
// or "/subscribe/", every path segment and every query value (after "?",
// "&" or ";") that looks like a secret, and the value of every query
// parameter named by a sensitive key or a name ending in "token" (ASCII
// case ignored) with "<redacted>". A secret is 16 or more characters of the
// Base64 or Base64url alphabets (letters, digits, "+", "/", "-", "_"), "="
// padding at its end allowed, judged after percent-decoding: access tokens,
// UUIDs, encrypted request paths ("/api/v1/<redacted>"). A URL held
// percent-encoded in a query value ("url=https%3A%2F%2F…") is decoded,
// redacted and encoded again. The host, short segments and the path's shape
// stay. Returns the text itself, uncopied, unless some sensitive key
// directly followed by "=", a path marker, a secret or a URL naming a user
// occurs in it.
[[nodiscard]] RedactedText redact_sensitive(std::string_view text);

// Line by line (line breaks kept), replaces the value of every sensitive
// JSON ("key": value, and every member whose name ends in "token", such as
// "ssrSubToken") or YAML (key: value at the start of the line or after a
// blank, "{" or ",") field with " <redacted>", every occurrence of each
// key: the key and colon stay, the value and the blanks before it go, what
// follows the value stays. The line break is never part of a replaced value.
[[nodiscard]] std::string redact_credential_fields(std::string_view text);

// Every http(s) URL passed through redact_sensitive and every e-mail address
// through mask_email. The text itself, uncopied, when it holds neither "@"
// nor "http".
[[nodiscard]] RedactedText redact_emails_and_urls(std::string_view text);

// The one redaction of a preview of an outside document (a panel reply, a
// subscription body or one of its lines) bound for a log line: "\/" read as
// "/", then redact_credential_fields, redact_sensitive on the value of every
// JSON member whose name ends in "url" ("sub_url", "subscribe_url") even
// without a scheme, redact_emails_and_urls, the user info of every URL
// whatever its scheme, and every name=value pair whose name is a sensitive
// key (anywhere, not only in a query: "password=x" at the start of a line). A preview of a
// document's head comes from redacted_document_head, which cuts after redacting.
[[nodiscard]] std::string redact_document_preview(std::string_view text);

// The head of an outside document bound for a log line: its first
// `max_bytes` (whole UTF-8 characters), or `max_chars` characters, through
// redact_document_preview. A value cut short still follows its key and is
// masked; a URL cut inside its authority, where user info may not yet show
// its "@", has that unfinished authority masked, and so has the start of a
// secret path segment or query value (or of a URL held encoded in a query
// value) that the cut leaves too short to look like one.
// Cutting first keeps large documents cheap.
[[nodiscard]] std::string redacted_document_head(std::string_view text, std::size_t max_bytes);
[[nodiscard]] std::string redacted_document_head_chars(std::string_view text,
                                                       std::size_t max_chars);

// "ali***@example.com": up to three characters of the local part, "***", and
// the rest from "@" on. "***" when there is no "@" or nothing before it.
[[nodiscard]] std::string mask_email(std::string_view email);

// The longest prefix of at most `max_bytes` bytes that ends on a UTF-8
// character boundary (a view of `text`).
[[nodiscard]] std::string_view truncate_to_char_boundary(std::string_view text,
                                                         std::size_t max_bytes);

// "{scheme}://{host}/<redacted>" (or "{host}/<redacted>" without a scheme)
// when the trimmed URL has a path or query; the trimmed text otherwise. User
// info before the host always shows as "<redacted>@".
[[nodiscard]] std::string redact_url_path(std::string_view url);

// The error's text, with every occurrence of `request_url` (when given)
// replaced by its redact_sensitive form.
[[nodiscard]] std::string redact_http_error(const http::HttpError& error,
                                            std::string_view request_url = {});

}  // namespace quelt
