/*
 * Decodes the loosely written text of share links: percent escapes, query pairs, lenient Base64
 * and decimal numbers. The numeric readers share one template that refuses, rather than clamps, a
 * value too large for its type.
 */
#include "subscription/reader_text.h"

#include <cstddef>
#include <limits>

#include "platform/base64.h"
#include "platform/unicode.h"

namespace quelt::subscription {
namespace {

// -1 marks a non-hex character, letting the caller test both digits of an escape before decoding
// it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  // Only one leading "+" is dropped, so "+" alone and "++5" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit accumulator never overflows: for uint16, "65536"
    // fails on its last digit; leading zeros pass, and "0080" gives 80.
    if (value > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(value);
}

}  // namespace

std::string percent_decode_text(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "+" becomes a space only in PlusSign::Space mode; "%zz" is copied as written because
    // hex_value rejects "z".
    if (c == '+' && plus == PlusSign::Space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Checking the whole output means one bad escape such as "%FF" returns the entire input
  // unchanged, including its valid escapes.
  if (!unicode::is_valid_utf8(out)) return std::string(text);
  return out;
}

QueryMap parse_query_pairs(std::string_view query) {
  QueryMap map;
  std::size_t start = 0;
  // The <= visits a trailing empty piece, and an empty query yields one empty piece; both lack "="
  // and are skipped. "a=1&&b=2=3" gives a "1" and b "2=3".
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      map.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    start = end + 1;
  }
  return map;
}

std::optional<std::string> query_first(const QueryMap& query,
                                       std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const auto it = query.find(key); it != query.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> decode_base64_lenient(std::string_view text) {
  auto bytes = base64::decode_lenient(text);
  if (!bytes || !unicode::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> query_b64_value(const QueryMap& query, std::string_view key) {
  const auto it = query.find(key);
  if (it == query.end() || it->second.empty()) return std::nullopt;
  auto decoded = decode_base64_lenient(it->second);
  if (!decoded || decoded->empty()) return std::nullopt;
  return decoded;
}

std::optional<std::uint32_t> leading_digits_u32(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  // Digits are counted first and then parsed, so "99999999999 Mbps" gives nothing instead of a
  // truncated number.
  return parse_decimal<std::uint32_t>(text.substr(0, n));
}

std::optional<std::uint16_t> parse_decimal_u16(std::string_view text) {
  return parse_decimal<std::uint16_t>(text);
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  return parse_decimal<std::uint32_t>(text);
}

}  // namespace quelt::subscription
