#pragma once
// The root TUN engine's files as this program reads them: its log (written
// by the helper script as root, read back here as lines of the engine's
// recent output) and its PID file.
//
// The log is read with read_log_tail (tun_log_tail.h); the PID file never
// through a symlink at its own path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_shared_state.h"
#include "platform/fs.h"

namespace quelt::engine {

// The lines of a successfully read log (split_log_lines, which decodes each
// line on its own), each "[TUN] {line}"; none for a failed read.
[[nodiscard]] std::vector<std::string> tun_log_lines(const fs::Result<std::string>& read);

// Appends the lines to the recent output (newest kMaxOutputLines kept, the
// count grows by every line). The caller holds the lock.
void append_output_lines(EngineShared& shared, std::vector<std::string> lines);

// The root engine's PID from its PID file: the text trimmed of white space,
// an unsigned 32-bit decimal with an optional leading "+". Errors are the
// start failure texts "无法读取 PID 文件: {}" and "PID 解析失败: {}".
[[nodiscard]] std::expected<std::uint32_t, std::string> read_root_pid_file(
    const std::filesystem::path& pid_file);

}  // namespace quelt::engine
