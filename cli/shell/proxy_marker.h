#pragma once
// The proxy marker: the file ".proxy-port" in the data directory holding the
// engine's local proxy port while a system-proxy connection is recorded. The
// shell wrapper (shell_init.h) and `proxy-port` read it; connect writes it;
// disconnect, logout and rollbacks remove it. No lock: writes replace the
// file atomically, and a reader removes a marker that is invalid or whose
// port no longer has our listener.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "cli/file_failure.h"

namespace quelt::cli {

std::filesystem::path proxy_marker_path(const std::filesystem::path& data_dir);

// Replaces the marker with the port in decimal (no sign, no line end); a
// failure names the marker and the reason.
[[nodiscard]] std::expected<void, FileFailure> write_proxy_marker(
    const std::filesystem::path& data_dir, std::uint16_t port);

// Deletes the marker; every failure, a missing file included, is ignored.
void remove_proxy_marker(const std::filesystem::path& data_dir);

// The live port of the marker, or none. A marker that cannot be read is left
// alone; an invalid one, or one whose port's loopback listener is not ours
// (probe_proxy_marker of marker_probe.h: the one ownership rule), is deleted
// (a failed deletion logs WARN "[引擎] 失效 proxy marker 清理失败: {}").
std::optional<std::uint16_t> read_proxy_marker(const std::filesystem::path& data_dir);

}  // namespace quelt::cli
