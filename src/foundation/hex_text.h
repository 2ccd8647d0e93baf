#pragma once
// Lower-case hexadecimal text of bytes, two digits per byte, no separators.

#include <string>
#include <string_view>

namespace quelt {

inline std::string lower_hex(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

}  // namespace quelt
