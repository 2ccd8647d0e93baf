#pragma once
// Reading members of panel replies by the rules every panel kind shares: a
// missing member, or any member looked up in something that is not an
// object, reads as null; numbers never count as text and text never counts
// as a number; floating-point numbers never count as integers. Pure and
// thread-safe.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace quelt::panel {

// The member `key` of an object, or a null value.
[[nodiscard]] const json::Value& member(const json::Value& value, std::string_view key);

// A JSON string.
[[nodiscard]] std::optional<std::string> as_text(const json::Value& value);
// A JSON integer from 0 to 2^64-1.
[[nodiscard]] std::optional<std::uint64_t> as_u64(const json::Value& value);
// A JSON integer from -2^63 to 2^63-1.
[[nodiscard]] std::optional<std::int64_t> as_i64(const json::Value& value);
// Any JSON number as a 64-bit float.
[[nodiscard]] std::optional<double> as_f64(const json::Value& value);

// "null", "bool", "number", "string", "array" or "object".
[[nodiscard]] std::string_view json_type_name(const json::Value& value);

// A decimal floating-point number as Rust's f64 parser reads it: the whole
// text, an optional sign, digits with an optional point and exponent, or
// "inf", "infinity", "nan" in any case; no white space.
[[nodiscard]] std::optional<double> parse_decimal(std::string_view text);

// A list of texts as log lines show it: ["a", "b"].
[[nodiscard]] std::string debug_list(const std::vector<std::string>& items);

// Where panel numbers saturate.
inline constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// What is left of a quota; never below zero when a panel reports more used
// than the total.
[[nodiscard]] constexpr std::uint64_t remaining_traffic(std::uint64_t total, std::uint64_t used) {
  return total >= used ? total - used : 0;
}

// Rounded to the nearest integer, halves away from zero; beyond the signed
// 64-bit range the nearest limit; NaN gives 0.
[[nodiscard]] std::int64_t round_to_i64(double value);
// Cut toward zero, clamped to the signed 64-bit range; NaN gives 0.
[[nodiscard]] std::int64_t truncate_to_i64(double value);

}  // namespace quelt::panel
