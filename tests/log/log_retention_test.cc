/*
 * Checks the rules that keep the log directory small. Log file names are parsed into a date and a
 * rotation index. Log files are listed by date and index. The days to delete are chosen, and the
 * oldest other files are deleted until the directory fits its byte budget. make_file builds sparse
 * files of a given size and modification time, so budget sums and age order are exact without
 * writing the bytes.
 */
#include "log/log_retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quelt {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A sparse file of `size` bytes whose modification time is `mtime` seconds
// after the epoch.
void make_file(const stdfs::path& path, std::uint64_t size, long mtime = 1'700'000'000) {
  testing::write_text_file(path, "");
  // Growing an empty file with resize_file gives a sparse file of the full size.
  stdfs::resize_file(path, size);
  // Sets both access and modification time; flag 0 makes utimensat follow a symlink.
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> names(const std::vector<stdfs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(ParseLogFileName, AcceptsCurrentAndRotatedNamesOnly) {
  struct Row {
    const char* name;
    std::optional<LogFileName> expected;
  };
  // A name needs a prefix, a hyphen, eight digits and .log, with an optional numeric index. The
  // prefix may be empty, but the hyphen may not be missing. "+7" parses as 7, 4294967295 gives the
  // same index as a file without one, and 4294967296 overflows and is refused.
  const Row rows[] = {
      {"linux-cli-20240506.log", LogFileName{"20240506", kCurrentLogIndex}},
      {"linux-cli-20240506.log.1", LogFileName{"20240506", 1}},
      {"linux-cli-20240506.log.+7", LogFileName{"20240506", 7}},
      {"-20240506.log", LogFileName{"20240506", kCurrentLogIndex}},
      {"a-b-20240506.log.4294967295", LogFileName{"20240506", kCurrentLogIndex}},
      {"linux-cli-2024050.log", std::nullopt},
      {"linux-cli-2024O506.log", std::nullopt},
      {"linux-cli-20240506.log.-1", std::nullopt},
      {"linux-cli-20240506.log.", std::nullopt},
      {"linux-cli-20240506.log.4294967296", std::nullopt},
      {"20240506.log", std::nullopt},
      {"linux-cli-20240506.txt", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_log_file_name(row.name), row.expected);
  }
}

TEST(ListLogFiles, SortsByDateThenIndexAndSkipsOtherEntries) {
  TempDir dir;
  for (const char* name :
       {"b-20240507.log", "a-20240506.log", "a-20240506.log.1", "z-20240506.log.2", "notes.txt"}) {
    make_file(dir / name, 1);
  }
  stdfs::create_directory(dir / "d-20240501.log");
  stdfs::create_symlink(dir / "b-20240507.log", dir / "s-20240505.log");

  // Within a date, rotated files come before the current one, whatever their prefix. The directory
  // is skipped while the symlink is listed, and a missing directory gives an empty list.
  EXPECT_EQ(names(list_log_files(dir.path())),
            (std::vector<std::string>{"s-20240505.log", "a-20240506.log.1", "z-20240506.log.2",
                                      "a-20240506.log", "b-20240507.log"}));
  EXPECT_TRUE(list_log_files(dir / "missing").empty());
}

TEST(CleanupOldLogs, KeepsTheNewestDateAndToday) {
  struct Row {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> expected;
  };
  const std::string today = "20240510";
  // The newest date and today are kept; the result lists the rest in listing order. A single date
  // is the newest, so nothing goes. When today is older than the newest date, both are kept.
  const Row rows[] = {
      {"three dates, today newest",
       {"x-20240508.log", "x-20240508.log.1", "x-20240509.log", "x-20240510.log"},
       {"x-20240508.log.1", "x-20240508.log", "x-20240509.log"}},
      {"one old date only", {"x-20240101.log", "x-20240101.log.1"}, {}},
      {"today absent", {"x-20240507.log", "x-20240508.log"}, {"x-20240507.log"}},
      {"today older than the newest",
       {"x-20240510.log", "x-20240511.log", "x-20240509.log"},
       {"x-20240509.log"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    for (const auto& name : row.files) make_file(dir / name, 1);
    EXPECT_EQ(names(cleanup_old_logs(dir.path(), today)), row.expected);
    // It only names files; deleting is the caller's job.
    for (const auto& name : row.files) EXPECT_TRUE(stdfs::exists(dir / name));
  }
}

TEST(EnforceLogDirBudget, DeletesOldestOtherFilesUntilTheBudgetHolds) {
  TempDir dir;
  const std::string today = "20240510";
  // Candidates go oldest first by modification time: app-20240508.log (2000), then
  // app-20240509.log (3000), then other.bin (4000). The .pending file and today's files are passed
  // over even though they are older.
  make_file(dir / "x.pending", 10 * kMiB, 1'000);  // oldest of all, never deleted
  make_file(dir / "app-20240508.log", 40 * kMiB, 2'000);
  make_file(dir / "app-20240509.log", 40 * kMiB, 3'000);
  make_file(dir / "other.bin", 40 * kMiB, 4'000);
  make_file(dir / "linux-cli-20240510.log.1", 40 * kMiB, 500);  // today's: never deleted
  make_file(dir / "linux-cli-20240510.log", 40 * kMiB, 6'000);
  // 210 MiB in all; without the oldest candidate 170 MiB remain, which fits.
  std::vector<std::string> reports;
  enforce_log_dir_budget(
      dir.path(), [&](std::string_view r) { reports.emplace_back(r); }, today);

  // bytes=41943040 is 40 × 1048576, the size of the one file deleted.
  EXPECT_EQ(reports,
            (std::vector<std::string>{"[log] 超日志目录预算已删除 path=" +
                                      (dir / "app-20240508.log").string() + " bytes=41943040"}));
  EXPECT_FALSE(stdfs::exists(dir / "app-20240508.log"));
  for (const char* kept : {"x.pending", "app-20240509.log", "other.bin", "linux-cli-20240510.log.1",
                           "linux-cli-20240510.log"}) {
    EXPECT_TRUE(stdfs::exists(dir / kept)) << kept;
  }
}

TEST(EnforceLogDirBudget, LeavesADirectoryOfExactlyTheBudget) {
  TempDir dir;
  // The two files add up to exactly kLogDirBudget, and only a total above the budget triggers
  // deletion.
  make_file(dir / "app-20240101.log", kLogDirBudget - 100, 1'000);
  make_file(dir / "app-20240102.log", 100, 2'000);
  std::vector<std::string> reports;
  enforce_log_dir_budget(
      dir.path(), [&](std::string_view r) { reports.emplace_back(r); }, "20240510");
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(stdfs::exists(dir / "app-20240101.log"));
}

TEST(EnforceLogDirBudget, SymlinksAndDirectoriesNeitherCountNorGo) {
  TempDir dir;
  // big.bin alone exceeds the budget by one byte and is deleted. The symlink is neither counted,
  // which would add big.bin's size a second time, nor removed, and the subdirectory is left alone.
  make_file(dir / "big.bin", kLogDirBudget + 1, 2'000);
  stdfs::create_symlink(dir / "big.bin", dir / "link-20240101.log");
  stdfs::create_directory(dir / "sub");
  std::vector<std::string> reports;
  enforce_log_dir_budget(
      dir.path(), [&](std::string_view r) { reports.emplace_back(r); }, "20240510");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(stdfs::exists(dir / "big.bin"));
  EXPECT_TRUE(stdfs::is_symlink(dir / "link-20240101.log"));
}

}  // namespace
}  // namespace quelt
