#pragma once
// File contents for geodata tests.

#include <cstddef>
#include <string>

namespace quelt::geodata::testing {

inline const std::string kMaxmindMarker = "\xAB\xCD\xEFMaxMind.com";

// A MaxMind DB stand-in of exactly `size` bytes whose metadata marker starts
// `marker_from_end` bytes before the end.
inline std::string mmdb_bytes(std::size_t size, std::size_t marker_from_end = 185) {
  std::string bytes(size, '\x01');
  bytes.replace(size - marker_from_end, kMaxmindMarker.size(), kMaxmindMarker);
  return bytes;
}

// The start of a mihomo rule set body: "MRS", version 1, the behaviour
// byte, then `rest` bytes.
inline std::string mrs_body(char behaviour, std::size_t rest) {
  return std::string("MRS\x01", 4) + behaviour + std::string(rest, '\0');
}

}  // namespace quelt::geodata::testing
