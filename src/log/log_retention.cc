/*
 * Recognises dated log file names and prunes a log directory. parse_log_file_name splits a name
 * into its date and rotation index, and listed_log_files collects the matching regular files
 * sorted by date, index and path. cleanup_old_logs uses that order to return the paths of older
 * dates without deleting them. enforce_log_dir_budget sizes every regular file and deletes the
 * oldest-modified eligible ones until the total fits the budget, reporting each outcome.
 */
#include "log/log_retention.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <tuple>
#include <utility>

#include "log/log_time.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace quelt {
namespace {

constexpr std::string_view kCurrentSuffix = ".log";
constexpr std::string_view kRotatedMarker = ".log.";
constexpr std::string_view kPendingSuffix = ".pending";
constexpr std::size_t kDateDigits = 8;

std::optional<std::uint32_t> parse_rotation(std::string_view text) {
  // A leading "+" is allowed. from_chars rejects signs, other characters and values beyond 32
  // bits, and the end check rejects a partial parse.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Listed {
  LogFileName name;
  std::filesystem::path path;
};

std::vector<Listed> listed_log_files(const std::filesystem::path& dir) {
  std::vector<Listed> out;
  auto entries = fs::list_directory(dir);
  if (!entries) return out;
  for (const fs::DirEntry& entry : *entries) {
    if (!json::is_utf8(entry.name)) continue;
    auto name = parse_log_file_name(entry.name);
    if (!name) continue;
    std::filesystem::path path = dir / entry.name;
    auto status = fs::path_status(path, fs::FollowSymlinks::Yes);
    // Symlinks are followed here, so a link to a regular file is listed.
    if (!status || status->type != fs::DirEntry::Type::File) continue;
    out.push_back({std::move(*name), std::move(path)});
  }
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
    return std::tie(a.name.date, a.name.index, a.path.native()) <
           std::tie(b.name.date, b.name.index, b.path.native());
  });
  return out;
}

struct Candidate {
  std::filesystem::path path;
  std::chrono::system_clock::time_point modified;
  std::uint64_t size;
};

}  // namespace

std::optional<LogFileName> parse_log_file_name(std::string_view name) {
  std::string_view base;
  // A name ending in ".log" is the current file and keeps kCurrentLogIndex; otherwise, the number
  // after the last ".log." is the rotation index.
  std::uint32_t index = kCurrentLogIndex;
  if (name.ends_with(kCurrentSuffix)) {
    base = name.substr(0, name.size() - kCurrentSuffix.size());
  } else {
    const std::size_t marker = name.rfind(kRotatedMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    auto rotation = parse_rotation(name.substr(marker + kRotatedMarker.size()));
    if (!rotation) return std::nullopt;
    index = *rotation;
    base = name.substr(0, marker);
  }
  // The last "-" marks where the date begins, so a prefix may itself contain dashes:
  // "app-beta-12345678.log" gives the date "12345678". Only the eight digits are checked, not
  // whether they form a real date.
  const std::size_t dash = base.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view date = base.substr(dash + 1);
  if (date.size() != kDateDigits ||
      !std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return LogFileName{.date = std::string(date), .index = index};
}

std::vector<std::filesystem::path> list_log_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (Listed& file : listed_log_files(dir)) out.push_back(std::move(file.path));
  return out;
}

std::vector<std::filesystem::path> cleanup_old_logs(const std::filesystem::path& dir) {
  return cleanup_old_logs(dir, log_date_stamp());
}

std::vector<std::filesystem::path> cleanup_old_logs(const std::filesystem::path& dir,
                                                    std::string_view today) {
  std::vector<Listed> files = listed_log_files(dir);
  std::vector<std::filesystem::path> out;
  if (files.empty()) return out;
  // Sorted by date, so the newest date is the last file's.
  const std::string newest = files.back().name.date;
  // When every file shares one date, nothing is old enough to return.
  if (files.front().name.date == newest) return out;
  for (Listed& file : files) {
    // Files of the newest date and of today are kept. With dates A < B < C and today B, only A's
    // files are returned.
    if (file.name.date == newest || file.name.date == today) continue;
    out.push_back(std::move(file.path));
  }
  return out;
}

void enforce_log_dir_budget(const std::filesystem::path& dir, const LogReporter& reporter) {
  enforce_log_dir_budget(dir, reporter, log_date_stamp());
}

void enforce_log_dir_budget(const std::filesystem::path& dir, const LogReporter& reporter,
                            std::string_view today, std::uint64_t budget) {
  auto entries = fs::list_directory(dir);
  if (!entries) return;
  std::uint64_t total = 0;
  std::vector<Candidate> candidates;
  for (const fs::DirEntry& entry : *entries) {
    std::filesystem::path path = dir / entry.name;
    // Symlinks are not followed, so a link is neither counted nor deleted.
    auto status = fs::path_status(path, fs::FollowSymlinks::No);
    if (!status || status->type != fs::DirEntry::Type::File) continue;
    // Saturating addition: a sum that would overflow sticks at the maximum instead of wrapping.
    total = status->size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + status->size;
    // Every regular file counts toward the total. Only files that are not .pending, have UTF-8
    // names and are not today's logs can be deleted, and names that are not log files at all are
    // still candidates.
    if (!json::is_utf8(entry.name) || entry.name.ends_with(kPendingSuffix)) continue;
    if (auto name = parse_log_file_name(entry.name); name && name->date == today) continue;
    candidates.push_back({std::move(path), status->modified, status->size});
  }
  if (total <= budget) return;

  // Oldest modification first; path and size only break ties, so the order is fixed for equal
  // times.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.modified, a.path.native(), a.size) <
           std::tie(b.modified, b.path.native(), b.size);
  });
  std::size_t marked = 0;
  // Marks files from the oldest until the remaining total fits. For example, total 120, budget 100
  // and sizes 15, 10, 30 mark the first two (leaving 105, then 95) and keep the third.
  while (marked < candidates.size() && total > budget) {
    total -= std::min(total, candidates[marked].size);
    ++marked;
  }
  // Each marked file is deleted and reported, or its failure is reported with the error's reason;
  // nothing is retried.
  for (std::size_t i = 0; i < marked; ++i) {
    const Candidate& file = candidates[i];
    if (auto removed = fs::remove_existing_file(file.path); removed) {
      reporter(fmt::format("[log] 超日志目录预算已删除 path={} bytes={}", file.path.native(),
                           file.size));
    } else {
      reporter(fmt::format("[log] 超日志目录预算删除失败 path={} err={}", file.path.native(),
                           removed.error().reason()));
    }
  }
}

}  // namespace quelt
