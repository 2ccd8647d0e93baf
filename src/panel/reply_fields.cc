/*
 * Implements the shared readers of panel replies. A lookup that fails at any level returns one
 * static null value, so calls like member(member(doc, "data"), "token") chain without checks. The
 * numeric readers accept only JSON numbers of the matching kind and refuse values outside the
 * target range instead of wrapping. parse_decimal screens the characters before handing the text
 * to from_chars, and the rounding helpers clamp every double, NaN included, into the signed 64-bit
 * range.
 */
#include "panel/reply_fields.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/ascii_text.h"

namespace quelt::panel {
namespace {

// A function-local static, so the reference that member returns stays valid for the whole program;
// a temporary would dangle.
const json::Value& null_value() {
  static const json::Value null;
  return null;
}

// 2^63 is exact as a double, while INT64_MAX is not: converted, it rounds up to 2^63. Comparing
// with >= against this bound therefore catches every double too large to cast.
constexpr double kI64Limit = 9223372036854775808.0;  // 2^63

}  // namespace

const json::Value& member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return null_value();
  auto it = value.find(key);
  return it == value.end() ? null_value() : *it;
}

std::optional<std::string> as_text(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get_ref<const std::string&>();
}

// A negative signed integer gives none instead of wrapping: -1 reads as none, and 5 stored as
// signed reads as 5.
std::optional<std::uint64_t> as_u64(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// An unsigned value above 2^63-1, such as 9223372036854775808, gives none instead of turning
// negative.
std::optional<std::int64_t> as_i64(const json::Value& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> as_f64(const json::Value& value) {
  // Integers above 2^53 can lose precision in this conversion.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::nullopt;
}

std::string_view json_type_name(const json::Value& value) {
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "null";
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // The sign is stripped first, so the inf and nan checks and from_chars all see an unsigned body;
  // from_chars would not accept a leading '+'.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  const std::string lowered = ascii::lower(body);
  if (lowered == "inf" || lowered == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (lowered == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Only digits, one point and an exponent remain valid; from_chars would
  // also take "nan(...)" and the hexadecimal forms, which are refused here.
  for (char c : body) {
    if (!ascii::is_digit(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
      return std::nullopt;
    }
  }
  // The scan let '+' and '-' through for exponents, so a second sign at the front, as in "+-1" or
  // "--5", is refused here.
  if (body.front() == '+' || body.front() == '-') return std::nullopt;
  double value = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars may stop early, for example at "1.5" in "1.5e" or at "1.2" in "1.2.3"; any text
  // left over rejects the input.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as Rust's parser does.
    const std::string owned(body);
    // strtod needs a NUL-terminated string, which a string_view does not guarantee, hence the
    // copy.
    value = std::strtod(owned.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" gives -0.0.
  return negative ? -value : value;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += json::debug_quote(items[i]);
  }
  return out + "]";
}

// std::round sends halves away from zero, so 2.5 gives 3 and -2.5 gives -3; the result is then
// clamped.
std::int64_t round_to_i64(double value) {
  if (std::isnan(value)) return 0;
  return truncate_to_i64(std::round(value));
}

std::int64_t truncate_to_i64(double value) {
  if (std::isnan(value)) return 0;
  // 1e19 gives INT64_MAX. -2^63 itself passes to the cast, which is exact there. Anything in
  // between is cut toward zero, so -1.7 gives -1.
  if (value >= kI64Limit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kI64Limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace quelt::panel
