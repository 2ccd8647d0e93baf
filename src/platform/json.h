#pragma once
// JSON values, their text form, and the error every JSON reader reports.
//
// Value keeps the members of every object sorted by key (byte order) and
// holds each key once; OrderedValue keeps insertion order, for documents we
// write in declaration order. Both are nlohmann's types: value trees cross
// every module, so this header is where they come from.
//
// The text this file writes is the compact (or two-space pretty) form of
// serde_json, which our peers' files and our own stores use: no white space
// in the compact form, non-ASCII characters as UTF-8, only the quotation
// mark, the backslash and control characters escaped, floats in the
// shortest form that reads back ("2.0", "1.5", "1e300"), and a non-finite
// float as null.
//
// Typed records are read with the strict reader of platform/json_reader.h;
// parse() below reads a whole document into a Value with the same syntax
// rules and error texts.
//
// All functions are pure and thread-safe; none throws.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

// A failure of a JSON reader, in serde_json's terms.
struct JsonError {
  enum class Kind {
    Syntax,  // the text is not well-formed JSON (characters after the value included)
    Data,    // well-formed JSON that does not fit the record being read
    Eof,     // the text ends in the middle of a value
    Io,      // the input itself failed (never for text input)
  };
  Kind kind = Kind::Data;
  // "missing field `id`", "trailing characters", ... without the position.
  std::string message;
  // 1-based line; 0 when the error carries no position.
  std::size_t line = 0;
  // The column of the last byte consumed when the error was found, counted
  // in bytes from 1 (0 when nothing on the line was consumed).
  std::size_t column = 0;

  // "{message} at line {line} column {column}", or the bare message when the
  // error carries no position.
  [[nodiscard]] std::string text() const;
  bool operator==(const JsonError&) const = default;
};

// Reads one JSON document. Objects keep the later of two equal keys; numbers
// stay unsigned, signed or float as written ("-0" is a float). Only white
// space may follow the value. Nesting deeper than 127 arrays and objects
// fails with "recursion limit exceeded".
[[nodiscard]] std::expected<Value, JsonError> parse(std::string_view text);

[[nodiscard]] std::string dump(const Value& value);
[[nodiscard]] std::string dump(const OrderedValue& value);
// Two-space indent, "key": value, empty containers as [] and {}.
[[nodiscard]] std::string dump_pretty(const Value& value);
[[nodiscard]] std::string dump_pretty(const OrderedValue& value);

// Building blocks for writers that append JSON text directly.
void append_compact(std::string& out, const Value& value);
// The text as a quoted JSON string. Bytes that are not valid UTF-8 are
// written as U+FFFD, so that whatever we write reads back.
void append_string(std::string& out, std::string_view text);
// A finite number in the shortest form that reads back to the same value
// ("2.0", "0.25", "1e300", "-1.5e-7"); NaN and infinities as null.
void append_f64(std::string& out, double value);
void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);

// The shortest round-trip text of a finite float as append_f64 writes it.
[[nodiscard]] std::string float_text(double value);

// The text between double quotation marks with a backslash before a
// quotation mark or a backslash, "\t", "\r", "\n" and "\0" for tab, carriage
// return, line feed and NUL, any other control character (U+0000 to U+001F,
// U+007F to U+009F) as "\u{hex}" in lower case, everything else as it is.
// This is how error texts quote a string value found ("string \"x\"").
[[nodiscard]] std::string debug_quote(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view bytes);

// The member `key` of an object; nullptr when the value is not an object or
// has no such member.
[[nodiscard]] const Value* member(const Value& object, std::string_view key);

// An integer value that is not negative, whether it is held signed or
// unsigned; none for anything else (floats such as 443.0 included).
[[nodiscard]] std::optional<std::uint64_t> non_negative_integer(const Value& value);
// The same for an optional member; none when it is missing.
[[nodiscard]] inline std::optional<std::uint64_t> non_negative_integer(const Value* value) {
  return value != nullptr ? non_negative_integer(*value) : std::nullopt;
}

}  // namespace quelt::json
