#pragma once
// Core-schema typing of plain scalars and UTF-8 stepping, shared by the
// YAML reader (which types what it reads) and the YAML writer (which quotes
// text that would read back as something else). Internal to the YAML
// bridge: other modules go through platform/yaml.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/unicode.h"

namespace quelt::yaml {

// What a plain scalar's text reads as.
struct Resolved {
  enum class Type { String, Null, Bool, Unsigned, Signed, Float };
  Type type = Type::String;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The well-formed UTF-8 sequence at s[i]; length 0 when there is none.
[[nodiscard]] unicode::Utf8Char utf8_char(std::string_view s, std::size_t i);

// "", "~", "null", "Null", "NULL".
[[nodiscard]] bool is_null_form(std::string_view s);
// "true", "True", "TRUE", "false", "False", "FALSE".
[[nodiscard]] std::optional<bool> bool_form(std::string_view s);
// Nothing: not written as an integer. String: an integer form without a
// 64-bit value (octal and hex only; decimals beyond 64 bits give a float).
[[nodiscard]] std::optional<Resolved> int_form(std::string_view s);
// Nothing: not written as a float (.inf and .nan forms included).
[[nodiscard]] std::optional<Resolved> float_form(std::string_view s);
// The type of an untagged plain scalar.
[[nodiscard]] Resolved resolve_plain(std::string_view s);

}  // namespace quelt::yaml
