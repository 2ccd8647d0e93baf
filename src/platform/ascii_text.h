#pragma once
// ASCII-only text helpers: case folding and searches that leave every
// non-ASCII byte alone, so byte positions in a folded copy match the
// original. Pure and thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt::ascii {

constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// A copy with "A"-"Z" lower-cased; every other byte unchanged.
inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// First position at or after `from` where `needle` occurs, ignoring ASCII
// case; npos when there is none. An empty needle is found at `from`.
constexpr std::size_t ifind(std::string_view haystack, std::string_view needle,
                            std::size_t from = 0) {
  if (from > haystack.size() || needle.size() > haystack.size() - from) {
    return std::string_view::npos;
  }
  for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    if (iequals(haystack.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

}  // namespace quelt::ascii
