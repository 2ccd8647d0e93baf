#pragma once
// Unicode text helpers over ICU, with the semantics of Rust's str and char
// methods (the system's texts and peers were built around them).
//
// Texts are UTF-8 in std::string_view. Functions that scan a text stop or
// pass through at an ill-formed byte rather than fail, unless they say
// otherwise. All functions are thread-safe.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quelt::unicode {

// ---- Code point classes (Rust's char methods).

// White_Space property: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_whitespace(char32_t cp);
// Alphabetic property.
bool is_alphabetic(char32_t cp);
// General categories Nd, Nl and No (so "½" and "Ⅻ" count, not only digits).
bool is_numeric(char32_t cp);
bool is_alphanumeric(char32_t cp);

// ---- Trimming by White_Space (Rust's str::trim, trim_start, trim_end).
// The result is a view into the argument.

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// ---- Full case mapping, locale-independent (Rust's to_lowercase and
// to_uppercase): "ß" -> "SS", "İ" -> "i̇", and a capital sigma at the end of a
// word lowers to "ς". Ill-formed bytes are copied unchanged.

std::string to_lowercase(std::string_view text);
std::string to_uppercase(std::string_view text);

// ---- UTF-8.

// Where and how a byte string stops being UTF-8, as Rust's Utf8Error.
struct Utf8Error {
  std::size_t valid_up_to = 0;  // bytes before the fault are well-formed
  std::size_t error_len = 0;    // 1-3: length of the bad sequence; 0: input ends mid-sequence

  // "invalid utf-8 sequence of 1 bytes from index 3" or
  // "incomplete utf-8 byte sequence from index 3".
  std::string message() const;
  bool operator==(const Utf8Error&) const = default;
};

// One well-formed sequence: its code point and its length in bytes.
struct Utf8Char {
  char32_t cp = 0;
  std::size_t len = 0;
};
// Decodes the sequence starting at bytes[pos] (pos < size). On failure, the
// Utf8Error error_len of the fault: 1-3 bytes of a bad sequence, or 0 when
// the input ends inside it.
[[nodiscard]] std::expected<Utf8Char, std::size_t> decode_utf8_at(std::string_view bytes,
                                                                  std::size_t pos);

// Well-formed means no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] std::expected<void, Utf8Error> validate_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The code points of well-formed UTF-8.
[[nodiscard]] std::expected<std::u32string, Utf8Error> decode_utf8(std::string_view bytes);
// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values
// above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);
// Every ill-formed sequence replaced by U+FFFD, as Rust's from_utf8_lossy.
std::string from_utf8_lossy(std::string_view bytes);

// ---- Counting and cutting by characters (code points) of well-formed text.

// Number of code points (Rust's chars().count()).
std::size_t char_count(std::string_view text);
// The first `max_chars` code points (the whole text when it has fewer).
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);
// The largest index <= `index` (clamped to the text's size) that does not
// fall inside a multi-byte character (Rust's str::floor_char_boundary).
std::size_t floor_char_boundary(std::string_view text, std::size_t index);

// ---- Terminal display width (columns), as terminals lay text out.

// 2 for East Asian Wide and Fullwidth characters (CJK, most emoji); 0 for
// combining marks, enclosing marks, format characters (ZWJ, U+FE0F) and
// control characters; 1 otherwise.
std::size_t display_width(char32_t cp);
// The sum over the code points; an ill-formed byte counts as one column (a
// terminal shows it as U+FFFD).
std::size_t display_width(std::string_view text);
// The longest prefix of `text` that fits in `max_columns` columns; never cuts
// inside a character (a wide character that would straddle the limit is left
// out, with zero-width characters after it).
std::string_view truncate_to_width(std::string_view text, std::size_t max_columns);

}  // namespace quelt::unicode
