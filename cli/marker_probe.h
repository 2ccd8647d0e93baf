#pragma once
// The proxy marker's content and liveness check, in plain C library code:
// the front executable answers `proxy-port` with it at every shell start
// (the shell wrapper asks), so it must cost no more than reading the file.
// The program proper reads the marker through proxy_marker.h, which uses
// this and logs what it cannot clean up.
//
// The marker is a small file holding the engine's local proxy port in
// decimal. Thread-safe.

#include <cstddef>
#include <cstdint>

namespace quelt::cli {

inline constexpr char kProxyMarkerName[] = ".proxy-port";
// The marker holds at most five digits; a longer file is not ours and is
// treated as invalid (and removed) without reading further.
inline constexpr std::size_t kMaxMarkerBytes = 64;
// How long the liveness probe waits for the TCP connect.
inline constexpr int kMarkerProbeTimeoutMs = 300;

// The port named by a marker's content: white space trimmed, then one
// optional "+" and decimal digits only, 1 to 65535. 0 for anything else
// (empty, a lone sign, "-1", "abc", "70000", "0").
std::uint16_t parse_marker_port(const char* text, std::size_t size);

// True when a TCP connect to 127.0.0.1:port succeeds within `timeout_ms`
// (the connection is closed at once, nothing sent).
bool port_accepts_connections(std::uint16_t port, int timeout_ms);

struct MarkerProbe {
  std::uint16_t port = 0;  // the live port; 0 when there is none
  int remove_errno = 0;    // errno of a failed removal of a stale marker; 0 otherwise
};

// Reads the marker at `marker_path`:
//  - it cannot be read (missing, not a regular file, unreadable, not UTF-8):
//    no port, nothing touched;
//  - its content names a port that accepts connections: that port;
//  - otherwise (invalid content, more than kMaxMarkerBytes, or nothing
//    listening): the file is removed and there is no port. A half-written
//    marker therefore counts as stale; writers replace it atomically.
MarkerProbe probe_proxy_marker(const char* marker_path);

}  // namespace quelt::cli
