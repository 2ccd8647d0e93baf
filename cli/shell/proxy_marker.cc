/*
 * Builds the marker path under the data directory, writes the port as decimal text through an
 * atomic file write, deletes the marker while ignoring every failure, and reads it back through
 * probe_proxy_marker, which is given the path and the caller's uid.
 */
#include "cli/shell/proxy_marker.h"

#include <fmt/format.h>
#include <unistd.h>

#include <string>

#include "cli/shell/marker_probe.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";

}  // namespace

std::filesystem::path proxy_marker_path(const std::filesystem::path& data_dir) {
  return data_dir / kProxyMarkerName;
}

std::expected<void, FileFailure> write_proxy_marker(const std::filesystem::path& data_dir,
                                                    std::uint16_t port) {
  const std::filesystem::path path = proxy_marker_path(data_dir);
  if (auto written = fs::write_file_atomic(path, std::to_string(port)); !written) {
    return std::unexpected(file_failure(path, written.error()));
  }
  return {};
}

void remove_proxy_marker(const std::filesystem::path& data_dir) {
  (void)fs::remove_file(proxy_marker_path(data_dir));
}

std::optional<std::uint16_t> read_proxy_marker(const std::filesystem::path& data_dir) {
  // A failed removal of a stale marker is only logged as a warning; the result still follows the
  // probe's port.
  const MarkerProbe probe = probe_proxy_marker(data_dir.c_str(), ::getuid());
  if (probe.remove_errno != 0) {
    const std::string path = proxy_marker_path(data_dir).string();
    log::warn(kTarget,
              fmt::format("[引擎] 失效 proxy marker 清理失败: {}",
                          fs::Error::from_errno("unlink", path, probe.remove_errno).message()));
  }
  // A probe port of 0 means there is no live marker, so port 0 itself is never returned.
  if (probe.port == 0) return std::nullopt;
  return probe.port;
}

}  // namespace quelt::cli
