#pragma once
// Which files the log directory keeps: the names of log files, the
// retention sweep that keeps only the newest day, and the size budget of the
// whole directory. Deletions of several processes may overlap; a file that
// another process deleted first counts as a failed deletion. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt {

// The rotation index that marks a current file, so that a day's current
// file sorts after its rotated copies.
inline constexpr std::uint32_t kCurrentLogIndex = 4'294'967'295u;
// The log directory's budget: 192 MiB.
inline constexpr std::uint64_t kLogDirBudget = 201'326'592;

struct LogFileName {
  std::string date;     // eight ASCII digits
  std::uint32_t index;  // the rotation number, or kCurrentLogIndex for "….log"

  bool operator==(const LogFileName&) const = default;
};

// A file name (no directory) of the form "{stem}-{8 digits}.log" or
// "{stem}-{8 digits}.log.{n}" (n an unsigned 32-bit decimal, one leading
// "+" allowed). The stem may be anything, "-" included; only the last "-"
// before the date separates it.
[[nodiscard]] std::optional<LogFileName> parse_log_file_name(std::string_view name);

// The regular files of `dir` (symlinks followed) whose names are valid
// UTF-8 log file names, sorted by date, index, then path. Nothing when
// `dir` cannot be read.
[[nodiscard]] std::vector<std::filesystem::path> list_log_files(const std::filesystem::path& dir);

// The log files retention wants gone: with files of two or more dates, those
// of every date but the newest, except today's; oldest date first. Deletes
// nothing itself. `today` defaults to log_date_stamp().
[[nodiscard]] std::vector<std::filesystem::path> cleanup_old_logs(const std::filesystem::path& dir);
[[nodiscard]] std::vector<std::filesystem::path> cleanup_old_logs(const std::filesystem::path& dir,
                                                                  std::string_view today);

// Receives one text per deletion or failed deletion.
using LogReporter = std::function<void(std::string_view)>;

// When the regular files of `dir` (symlinks not followed) add up to more
// than the budget, deletes the oldest by modification time (then path, then
// size) until the rest fits. Today's log files and "….pending" files count
// but are never deleted; every other regular file may be. Reports "[log]
// 超日志目录预算已删除 path={} bytes={}" or "[log] 超日志目录预算删除失败
// path={} err={}" per file; a failed deletion still counts as freed.
void enforce_log_dir_budget(const std::filesystem::path& dir, const LogReporter& reporter);
void enforce_log_dir_budget(const std::filesystem::path& dir, const LogReporter& reporter,
                            std::string_view today, std::uint64_t budget = kLogDirBudget);

}  // namespace quelt
