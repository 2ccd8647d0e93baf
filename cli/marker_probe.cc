/*
 * Checks whether a proxy marker file still names a live local listener. probe_proxy_marker reads
 * the file with read_small_file, then parses the port with parse_marker_port. It tries a loopback
 * TCP connect through port_accepts_connections, bounded by kMarkerProbeTimeoutMs. A live port is
 * returned. An unreadable file or non-UTF-8 content yields an empty result and the file is left
 * alone. Oversized content, no port or a dead port marks the file stale, so it is unlinked, and a
 * failed unlink's errno is kept in the result.
 */
#include "cli/marker_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/plain_text.h"

namespace quelt::cli {
namespace {

// Reads at most `capacity` bytes; -1 when the file cannot be read. A FIFO
// or device at the path is refused before any read could block.
long read_small_file(const char* path, char* buffer, std::size_t capacity) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the fstat check then refuses
  // anything that is not a regular file.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat status {};
  long total = -1;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    total = 0;
    while (static_cast<std::size_t>(total) < capacity) {
      const ssize_t n = ::read(fd, buffer + total, capacity - static_cast<std::size_t>(total));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        total = -1;
        break;
      }
      if (n == 0) break;
      total += n;
    }
  }
  ::close(fd);
  return total;
}

int poll_until_writable(int fd, int timeout_ms) {
  struct pollfd entry {
    .fd = fd, .events = POLLOUT, .revents = 0
  };
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout_ms);
    // An interrupted wait starts over with the whole budget; a signal storm
    // long enough to matter here does not happen to a one-shot probe.
    if (ready < 0 && errno == EINTR) continue;
    return ready;
  }
}

}  // namespace

std::uint16_t parse_marker_port(const char* text, std::size_t size) {
  const char* begin = text;
  const char* end = text + size;
  trim_white_space(&begin, &end);
  // A single leading '+' is accepted; empty text, "+" alone or any non-digit yields 0, which
  // callers treat as no port.
  if (begin < end && *begin == '+') ++begin;
  if (begin == end) return 0;
  unsigned value = 0;
  for (const char* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<unsigned>(*p - '0');
    // Checked after every digit, so value cannot overflow: "65536" returns 0 at its last digit,
    // while "8080" gives 8080.
    if (value > 65535) return 0;
  }
  return static_cast<std::uint16_t>(value);
}

bool port_accepts_connections(std::uint16_t port, int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS && poll_until_writable(fd, timeout_ms) == 1) {
    int error = 0;
    socklen_t length = sizeof error;
    connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

MarkerProbe probe_proxy_marker(const char* marker_path) {
  // One byte beyond kMaxMarkerBytes lets a longer file show up as length > kMaxMarkerBytes instead
  // of being silently cut.
  char content[kMaxMarkerBytes + 1];
  const long size = read_small_file(marker_path, content, sizeof content);
  if (size < 0) return {};
  const auto length = static_cast<std::size_t>(size);
  const bool oversized = length > kMaxMarkerBytes;
  if (!oversized && !is_utf8_bytes(content, length)) return {};
  const std::uint16_t port = oversized ? 0 : parse_marker_port(content, length);
  if (port != 0 && port_accepts_connections(port, kMarkerProbeTimeoutMs)) return {.port = port};
  MarkerProbe stale;
  // A marker already gone (ENOENT) counts as removed; any other unlink failure is reported through
  // remove_errno.
  if (::unlink(marker_path) != 0 && errno != ENOENT) stale.remove_errno = errno;
  return stale;
}

}  // namespace quelt::cli
