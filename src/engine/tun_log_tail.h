#pragma once
// Reading the TUN helper's log, which root appends to while we read it and
// which may grow to 16 MiB between the helper's own trims. Only the newest
// part matters to the checks that read it, so reads stop at a tail.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace quelt::engine {

// The most of the TUN log any single read takes.
inline constexpr std::size_t kTunLogTailBytes = 1024 * 1024;

// Opens a log for reading. Anything but a regular file (a FIFO that would
// block, a directory) fails with Kind::NotRegularFile.
[[nodiscard]] fs::Result<fs::UniqueFd> open_log_for_reading(const std::filesystem::path& path);

// The last `max_bytes` of the file; when that cuts the first line, the cut
// line is dropped. A file that shrinks during the read fails.
[[nodiscard]] fs::Result<std::string> read_log_tail(const std::filesystem::path& path,
                                                    std::size_t max_bytes = kTunLogTailBytes);

// UTF-8 with invalid sequences replaced by U+FFFD, split at line feeds with
// a carriage return before one removed; a last line without a line feed
// counts, an empty text has no lines.
[[nodiscard]] std::vector<std::string> split_log_lines(std::string_view bytes);

}  // namespace quelt::engine
