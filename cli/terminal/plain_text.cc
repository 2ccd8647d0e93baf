/*
 * Byte-level UTF-8 helpers. is_utf8_bytes checks each lead byte, narrows the allowed range of the
 * second byte for some leads, and requires the remaining bytes to be continuations.
 * trim_white_space decodes code points from the front and, after stepping back over continuation
 * bytes, from the back. At each end it stops at the first code point that is not White_Space.
 */
#include "cli/terminal/plain_text.h"

#include <cstdint>

namespace quelt::cli {
namespace {

// The code point starting at `p` (well-formed UTF-8 assumed) and its length.
std::uint32_t decode_at(const unsigned char* p, const unsigned char* end, std::size_t* length) {
  const unsigned char lead = p[0];
  std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A sequence cut short by the end is read as its lead byte alone, so decoding never reads past
  // end.
  if (static_cast<std::size_t>(end - p) < n) n = 1;
  std::uint32_t cp = n == 1   ? lead
                     : n == 2 ? (lead & 0x1F)
                     : n == 3 ? (lead & 0x0F)
                              : (lead & 0x07);
  // For example, E3 80 80 gives 3, then 0xC0, then 0x3000, which is white space.
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  *length = n;
  return cp;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

bool is_utf8_bytes(const char* text, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* end = p + size;
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;  // allowed range of the second byte
    // C0 and C1 can only start overlong two-byte forms, so they fall to the rejecting branch along
    // with F5 and above.
    if (lead >= 0xC2 && lead <= 0xDF) {
      n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // A sequence truncated by the end of the input makes the whole text invalid.
    if (static_cast<std::size_t>(end - p) < n) return false;
    // Only the second byte gets the narrowed range; the later bytes need only be continuations.
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < n; ++i) {
      if (!is_continuation(p[i])) return false;
    }
    p += n;
  }
  return true;
}

void trim_white_space(const char** begin, const char** end) {
  const auto* b = reinterpret_cast<const unsigned char*>(*begin);
  const auto* e = reinterpret_cast<const unsigned char*>(*end);
  while (b < e) {
    std::size_t n = 0;
    if (!is_white_space(decode_at(b, e, &n))) break;
    b += n;
  }
  while (e > b) {
    const unsigned char* start = e - 1;
    while (start > b && is_continuation(*start)) --start;
    std::size_t n = 0;
    if (!is_white_space(decode_at(start, e, &n))) break;
    e = start;
  }
  *begin = reinterpret_cast<const char*>(b);
  *end = reinterpret_cast<const char*>(e);
}

}  // namespace quelt::cli
