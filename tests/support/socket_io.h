#pragma once
// Small blocking helpers for tests that talk over platform/net sockets.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace quelt::testing {

inline std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Everything the peer sends until it ends the stream (or a read fails).
inline std::string read_to_end(net::Socket& socket) {
  std::string out;
  std::byte buffer[4096];
  for (;;) {
    auto n = socket.read(buffer);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// The next `count` bytes, fewer when the stream ends first.
inline std::string read_exactly(net::Socket& socket, std::size_t count) {
  std::string out;
  std::byte buffer[4096];
  while (out.size() < count) {
    auto n = socket.read(std::span(buffer, std::min(sizeof buffer, count - out.size())));
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return out;
}

}  // namespace quelt::testing
