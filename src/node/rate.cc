/*
 * Finds a traffic-rate multiplier in a node name and chooses between it and a known rate. It also
 * formats a rate as a label. The name search splits into three helpers: one defines which
 * characters form a number run, one checks that run, and one keeps only values above zero.
 */
#include "node/rate.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quelt::node {
namespace {

bool is_rate_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Digits with at most one point and at least one digit: "2", "1.5", ".5", "5.".
std::optional<double> parse_decimal(std::string_view run) {
  std::size_t points = 0;
  std::size_t digits = 0;
  // Each character of the run is a digit or a point, so this one pass counts both.
  for (const char c : run) (c == '.' ? points : digits) += 1;
  if (digits == 0 || points > 1) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  // A run that from_chars does not consume whole is refused rather than truncated.
  if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
  return value;
}

std::optional<double> positive(std::optional<double> value) {
  if (value && *value > 0) return value;
  return std::nullopt;
}

std::optional<double> rate_in_name(std::string_view name) {
  for (const std::string_view marker :
       {std::string_view("\u00D7"), std::string_view("x"), std::string_view("X")}) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = name.find(marker, from);
      if (at == std::string_view::npos) break;
      std::size_t after = at + marker.size();
      std::size_t end = after;
      while (end < name.size() && is_rate_char(name[end])) ++end;
      // After "×" the next byte is the marker's size away, two bytes in UTF-8. For "×2" the run
      // after it is "2", giving 2.
      if (auto rate = positive(parse_decimal(name.substr(after, end - after)))) return rate;
      std::size_t begin = at;
      while (begin > 0 && is_rate_char(name[begin - 1])) --begin;
      if (auto rate = positive(parse_decimal(name.substr(begin, at - begin)))) return rate;
      // Moves past this occurrence, so a marker with no positive number beside it does not stop
      // the search.
      from = after;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> parse_rate_from_name(std::optional<double> known, std::string_view name) {
  const bool usable = known && std::isfinite(*known) && *known >= 0;
  if (!usable) return rate_in_name(name);
  // Only an exact 1 gives way to the name. A name rate of 1 changes nothing, and any other known
  // rate is kept whatever the name says.
  if (*known == 1.0) {
    if (auto from_name = rate_in_name(name); from_name && *from_name != 1.0) return from_name;
  }
  return known;
}

std::string format_rate_label(double rate) {
  if (rate == std::trunc(rate)) {  // whole, infinities included (NaN is not)
    std::int64_t whole = 0;
    // The bound is 2^63. Casting a value at or above it would be undefined, so it saturates. The
    // lower test is strict, because -2^63 itself fits.
    if (rate >= 9223372036854775808.0) {
      whole = std::numeric_limits<std::int64_t>::max();
    } else if (rate < -9223372036854775808.0) {
      whole = std::numeric_limits<std::int64_t>::min();
    } else {
      whole = static_cast<std::int64_t>(rate);
    }
    return std::to_string(whole) + "x";
  }
  if (std::isnan(rate)) return "NaNx";
  // Rounds the exact binary value, ties to even, whatever the locale.
  char buf[400];
  // A double that is not whole is below 2^52 in magnitude, so its fixed text with one decimal fits
  // in the buffer.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::fixed, 1);
  return std::string(buf, end) + "x";
}

}  // namespace quelt::node
