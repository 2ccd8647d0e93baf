#pragma once
// Opaque names of stores and caches. A store is known inside the program by
// a short logical name (e.g. "sub_cache"); on disk it lies under a name made
// of eight hex digits, a point and four hex digits, computed from the
// directory and the logical name, so the same logical name gets unrelated
// names in different directories. Also the one-time move of files that
// older versions kept under readable names.
//
// All functions may be called from any thread; only
// migrate_legacy_file_name touches the file system.

#include <optional>
#include <string>
#include <string_view>

namespace quelt {

// "{:08x}.{:04x}" of bits 32-63 and bits 0-15 of the FNV-1a variant with the
// 32-bit constants in 64-bit arithmetic, run over the directory (every
// trailing "/" removed) immediately followed by the logical name. For the
// directory "/" and "abc": "5f171ed7.e90b".
[[nodiscard]] std::string opaque_file_name(std::string_view dir, std::string_view logical_name);

// "{dir}/{opaque name}" with every trailing "/" of dir removed first.
[[nodiscard]] std::string opaque_file_path(std::string_view dir, std::string_view logical_name);

// Moves dir/legacy_name to its opaque name when the legacy file exists and
// the opaque one does not; otherwise does nothing and logs nothing. Tries a
// rename first; when that fails, copies the bytes through the atomic store
// writer and removes the legacy file. Never fails: a failed move is logged
// (target "proxy_config::filenames") and leaves the legacy file in place.
// Contents move as they are (a plaintext legacy file stays plaintext).
void migrate_legacy_file_name(std::string_view dir, std::string_view legacy_name,
                              std::string_view logical_name);

// The path before its last component when that component (trailing "/"
// ignored) is exactly "mihomo", "xray" or "sing-box", without the "/" in
// between: "/d" for "/d/mihomo/", "/" for "/mihomo", the empty text for a
// bare "mihomo". None for any other path. A view into `path`.
[[nodiscard]] std::optional<std::string_view> engine_dir_parent(std::string_view path);

// The parent directory when the last component of `path` (trailing "/"
// ignored) is exactly "mihomo", "xray" or "sing-box", else `path` unchanged:
// lets files shared by all engines live in the shared data directory when a
// caller hands over an engine's own one. A bare relative "mihomo" gives ".".
[[nodiscard]] std::string normalize_engine_data_dir(std::string_view path);

}  // namespace quelt
