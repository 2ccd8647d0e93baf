#pragma once
// Panels refuse requests with free text in the operator's language. These
// functions turn such text into things a front end can rely on: stable codes
// for authentication, registration and check-in refusals (multilingual
// keyword lists), and a sanitized form of a server text that is fit to show
// and to log (no HTML pages, URLs, credentials or long opaque tokens;
// bounded length). All are pure and thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quelt {

// The code of an authentication or registration refusal, found by keyword in
// the text trimmed and lower-cased with full Unicode case mapping. Nothing
// for an empty text, for a text about two-factor authentication or an
// inviter, or when no keyword matches. Ordered rules decide overlaps: an
// expired code wins over an invalid one, "try again later" only decides
// when nothing more specific matched.
[[nodiscard]] std::optional<std::string_view> classify_panel_error_text(std::string_view text);

// "msg_checkin_disabled", "msg_checkin_unavailable" or "msg_checkin_already"
// (tried in that order), normalised as above; nothing when no keyword matches.
[[nodiscard]] std::optional<std::string_view> classify_checkin_text(std::string_view text);

// The text trimmed and cut to 4096 characters, with URLs, credential values
// after sensitive keys, host:port pairs and runs of 16 or more token
// characters each replaced by one "***", cut to 512 characters plus "…".
// Nothing when the text is empty, is an HTML page, or keeps no letter or
// digit after masking.
[[nodiscard]] std::optional<std::string> sanitize_error_body(std::string_view text);

// The first `n` characters (code points) of `text`, the whole text when it
// is shorter; never splits a UTF-8 sequence.
[[nodiscard]] std::string take_chars(std::string_view text, std::size_t n);

}  // namespace quelt
