/*
 * Parses the proxy marker's port and decides whether the marker is live, removing it when it is
 * not, using only fixed stack buffers and plain system calls.
 */
#include "cli/shell/marker_probe.h"

#include <unistd.h>

#include <cerrno>

#include "cli/engine/launch_paths.h"
#include "cli/terminal/plain_text.h"
#include "engine/ownership/engine_listener.h"
#include "engine/ownership/small_file.h"

namespace quelt::cli {

std::uint16_t parse_marker_port(const char* text, std::size_t size) {
  const char* begin = text;
  const char* end = text + size;
  trim_white_space(&begin, &end);
  if (begin < end && *begin == '+') ++begin;
  if (begin == end) return 0;
  unsigned value = 0;
  for (const char* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return 0;
    // The bound is checked after every digit, so a long run of digits stops early and the value
    // cannot overflow: "70000" reaches 70000 on its fifth digit and returns 0.
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > 65535) return 0;
  }
  return static_cast<std::uint16_t>(value);
}

MarkerProbe probe_proxy_marker(const char* data_dir, uid_t uid) {
  char marker_path[kPathCapacity];
  if (!join_path(data_dir, kProxyMarkerName, marker_path)) return {};
  // The buffer has one byte past the limit, so a length above kMaxMarkerBytes can only come from a
  // longer file.
  char content[kMaxMarkerBytes + 1];
  const long size = engine::read_small_file(marker_path, content, sizeof content);
  if (size < 0) return {};
  const auto length = static_cast<std::size_t>(size);
  const bool oversized = length > kMaxMarkerBytes;
  if (!oversized && !is_utf8_bytes(content, length)) return {};
  const std::uint16_t port = oversized ? 0 : parse_marker_port(content, length);
  char engine_dir[kPathCapacity];
  if (port != 0 && join_path(data_dir, kEngineDirName, engine_dir) &&
      engine::judge_loopback_listener(port, engine_dir, engine::record_owners_for(uid)) ==
          engine::ListenerVerdict::OurEngine) {
    return {.port = port};
  }
  MarkerProbe stale;
  // A marker that is already gone (ENOENT) is not a failure; any other unlink error is passed back
  // in remove_errno.
  if (::unlink(marker_path) != 0 && errno != ENOENT) stale.remove_errno = errno;
  return stale;
}

}  // namespace quelt::cli
