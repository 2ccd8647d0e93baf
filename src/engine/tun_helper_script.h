#pragma once
// The TUN helper script: a small bash script that `sudo -n` runs as root to
// start the engine in TUN mode for a process that is not root itself.
//
// Arguments, $1 to $4: engine binary; "-" (the configuration comes on the
// script's standard input); data directory; stop file (only looked at).
// The script refuses with exit 3 when its standard input is a terminal,
// exit 5 (naming the program) when the engine program is not a regular
// executable owned by root or the invoking user and writable by no one
// else, exit 6 when its private directory cannot be made. It creates a
// private directory "/tmp/quelt-tun.XXXXXXXXXX" (root's, group-readable by
// the invoking user's group) holding the TUN log ("mihomo-tun.log") and the
// PID file ("mihomo.pid"), starts the engine in the background with its
// output appended to the log, and prints the directory as its last line.
// A root watchdog stays behind: it ends that engine (and no other process)
// once the stop file exists, keeps the log under 16 MiB, and removes the
// directory after the engine is gone.

#include <cstdint>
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

// Whether the script at `path` may be run as root: a regular file (not a
// link) owned by `owner`, mode 0700, holding exactly the script text, in a
// directory (not a link) of `owner` that no one else may write.
// Otherwise why not.
[[nodiscard]] std::expected<void, std::string> check_tun_helper_script(
    const std::filesystem::path& path, std::uint32_t owner);

// Whether root may run the engine program: it resolves to a regular
// executable file owned by root or `invoking_uid`, not writable by group or
// others. Otherwise TunStartFailed naming the path, as the state's error.
[[nodiscard]] std::expected<void, std::string> check_engine_program(
    const std::filesystem::path& binary, std::uint32_t invoking_uid);

// A failed write of the script as the TUN launch reports it:
// StartFailed "写入 helper 失败: {error}".
[[nodiscard]] std::expected<void, EngineError> helper_write_error(
    const fs::Result<std::filesystem::path>& written);

}  // namespace quelt::engine
