#pragma once
// The TUN helper script: a small bash script that `sudo -n` runs as root to
// start the engine in TUN mode for a process that is not root itself.
//
// Arguments, $1 to $7: engine binary; "-" (the configuration comes on the
// script's standard input); data directory; TUN log; PID file; stop file;
// the anchored pkill pattern of the binary (root's leftover engines only).
// The script refuses (exit 4) when the log, PID or stop file is a symlink,
// and (exit 3) when its standard input is a terminal. It starts the engine
// in the background with its output appended to the TUN log, writes the
// engine's PID to the PID file and leaves a root watchdog behind that ends
// the engine once the stop file exists and keeps the log under 16 MiB.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/engine_error.h"
#include "platform/fs.h"

namespace quelt::engine {

inline constexpr std::string_view kTunHelperScriptName = "quelt-mihomo-tun-helper.sh";

// The script text; it depends on nothing.
[[nodiscard]] std::string build_tun_helper_script();

// "{data_dir}/quelt-mihomo-tun-helper.sh".
[[nodiscard]] std::filesystem::path tun_helper_script_path(const std::filesystem::path& data_dir);

// Replaces the helper script in `data_dir` through the atomic store writer
// (a symlink at the temporary name is refused, the target is replaced by a
// rename, never written through) with mode 0700. Returns the script's path.
[[nodiscard]] fs::Result<std::filesystem::path> write_tun_helper_script(
    const std::filesystem::path& data_dir);

// A failed write of the script as the TUN launch reports it:
// StartFailed "写入 helper 失败: {error}".
[[nodiscard]] std::expected<void, EngineError> helper_write_error(
    const fs::Result<std::filesystem::path>& written);

}  // namespace quelt::engine
