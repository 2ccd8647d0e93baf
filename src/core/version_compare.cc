/*
 * Turns version texts into lists of unsigned numbers and compares the lists position by position,
 * padding the shorter list with zeros. part_number reads one part, version_parts splits a whole
 * text into parts, and compare_versions runs the comparison.
 */
#include "core/version_compare.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

// "+" then digits, or digits; 0 for anything else and on overflow.
std::uint64_t part_number(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    if (!ascii::is_digit(c)) return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow guard: value * 10 + digit must stay within the maximum, 18446744073709551615. So
    // 1844674407370955161 followed by the digit 5 gives the maximum, but followed by 6 the whole
    // part reads 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::uint64_t> version_parts(std::string_view text) {
  text = unicode::trim(text);
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  while (true) {
    const std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // Everything after a part's first '-' is dropped, so "7-rc1" reads 7, while "7rc1" has no dash
    // and reads 0.
    part = part.substr(0, part.find('-'));
    parts.push_back(part_number(part));
    // Splitting ends after the part with no following dot, so "" yields [0] and "2." yields [2,
    // 0].
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const std::vector<std::uint64_t> left = version_parts(a);
  const std::vector<std::uint64_t> right = version_parts(b);
  const std::size_t positions = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < positions; ++i) {
    const std::uint64_t l = i < left.size() ? left[i] : 0;
    const std::uint64_t r = i < right.size() ? right[i] : 0;
    if (l != r) return l <=> r;
  }
  return std::strong_ordering::equal;
}

}  // namespace quelt
