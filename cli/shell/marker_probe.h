#pragma once
// The proxy marker's content and liveness check, in plain C library code:
// the front executable answers `proxy-port` with it at every shell start
// (the shell wrapper asks), so it must cost no more than reading the file.
// The program proper reads the marker through proxy_marker.h, which uses
// this and logs what it cannot clean up.
//
// The marker is a small file holding the engine's local proxy port in
// decimal. Thread-safe.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quelt::cli {

inline constexpr char kProxyMarkerName[] = ".proxy-port";
// The marker holds at most five digits; a longer file is not ours and is
// treated as invalid (and removed) without reading further.
inline constexpr std::size_t kMaxMarkerBytes = 64;

// The port named by a marker's content: white space trimmed, then one
// optional "+" and decimal digits only, 1 to 65535. 0 for anything else
// (empty, a lone sign, "-1", "abc", "70000", "0").
std::uint16_t parse_marker_port(const char* text, std::size_t size);

struct MarkerProbe {
  std::uint16_t port = 0;  // the live port; 0 when there is none
  int remove_errno = 0;    // errno of a failed removal of a stale marker; 0 otherwise
};

// Reads the marker in `data_dir` for the account `uid` (the caller's real
// uid):
//  - it cannot be read (missing, not a regular file, unreadable, not UTF-8):
//    no port, nothing touched;
//  - its content names a port whose loopback listener is our recorded
//    engine's (engine/ownership/engine_listener.h, the records of `uid`
//    and of this process's effective user counting): that port. A port that merely accepts
//    connections may be another program's, which would then see every
//    request of the shells that export the marker's port;
//  - otherwise (invalid content, more than kMaxMarkerBytes, no listener, or
//    another program's): the file is removed and there is no port. A
//    half-written marker therefore counts as stale; writers replace it
//    atomically.
MarkerProbe probe_proxy_marker(const char* data_dir, uid_t uid);

}  // namespace quelt::cli
