#pragma once
// Small blocking helpers for tests that talk over sockets.

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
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

// The head of the next request, up to and with its blank line, or what came
// before the peer stopped sending ("" when it closed the connection first).
inline std::string read_request_head(net::Socket& socket, const std::stop_token& stop = {}) {
  std::string head;
  std::byte buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = socket.read(buffer, stop);
    if (!n || *n == 0) break;
    head.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return head;
}

// Sends all of `data` on a raw socket descriptor, resuming after short
// sends and EINTR; a peer that went away fails it (no SIGPIPE).
inline bool send_all_bytes(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace quelt::testing
