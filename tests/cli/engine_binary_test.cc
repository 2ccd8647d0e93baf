/*
 * Tests find_engine_binary, which looks for an executable named "mihomo". It checks beside the
 * program first, then in the data directory, then in the system directories and on the search
 * path. It skips directories and files the owner may not execute, and logs each candidate and the
 * outcome.
 */
#include "cli/engine_binary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

using testing::TempDir;

// Writes a small shell script, then sets exactly `perms`, whatever mode the write left behind.
void make_program(const std::filesystem::path& path, std::filesystem::perms perms) {
  std::filesystem::create_directories(path.parent_path());
  testing::write_text_file(path, "#!/bin/sh\n");
  std::filesystem::permissions(path, perms);
}

// owner_all includes execute permission. kNotExecutable has only read and write, so a file with
// that mode is passed over.
constexpr auto kExecutable = std::filesystem::perms::owner_all;
constexpr auto kNotExecutable =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

TEST(EngineBinary, TakesTheFirstExecutableFileInSearchOrder) {
  struct Row {
    std::string name;
    std::function<void(const std::filesystem::path& root)> setup;
    std::optional<std::string> found;  // relative to the root
  };
  const Row rows[] = {
      {"beside the program first",
       [](const auto& root) {
         make_program(root / "bin/mihomo", kExecutable);
         make_program(root / "data/mihomo", kExecutable);
       },
       "bin/mihomo"},
      {"the data directory next",
       [](const auto& root) { make_program(root / "data/mihomo", kExecutable); }, "data/mihomo"},
      {"the engine's working directory is not the binary",
       [](const auto& root) {
         // A directory named mihomo inside the data directory is not taken for the binary; the
         // search goes on to the system directory.
         std::filesystem::create_directories(root / "data/mihomo");
         make_program(root / "sys/mihomo", kExecutable);
       },
       "sys/mihomo"},
      {"a file we may not execute is skipped",
       [](const auto& root) {
         make_program(root / "bin/mihomo", kNotExecutable);
         make_program(root / "path/mihomo", kExecutable);
       },
       "path/mihomo"},
      {"nothing anywhere", [](const auto&) {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir root;
    // Every row needs the data directory, because it is passed to find_engine_binary as a search
    // location.
    std::filesystem::create_directories(root / "data");
    row.setup(root.path());
    // path_env is a string in PATH form; here it names one directory.
    const EngineBinarySearch search{.program_dir = root / "bin",
                                    .system_dirs = {root / "sys"},
                                    .path_env = (root / "path").string()};
    testing::LogCapture logs;
    const auto found = find_engine_binary(root / "data", search);
    if (row.found) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, root / *row.found);
      EXPECT_TRUE(logs.contains("[引擎] 二进制已找到: " + (root / *row.found).string()));
    } else {
      EXPECT_FALSE(found.has_value());
      EXPECT_TRUE(logs.contains("WARN quelt_cli::commands: [引擎] 二进制未找到: mihomo"));
    }
  }
}

TEST(EngineBinary, LogsEachCandidateItChecks) {
  TempDir root;
  make_program(root / "sys/mihomo", kExecutable);
  testing::LogCapture logs;
  // With no path_env, the search stops at the system directory once it finds the file there. That
  // is why the expected log ends with sys.
  find_engine_binary(root / "data", {.program_dir = root / "bin", .system_dirs = {root / "sys"}});
  const std::vector<std::string> expected = {
      "INFO quelt_cli::commands: [引擎] 查找 mihomo 二进制",
      "INFO quelt_cli::commands: [引擎] 检查同目录: " + (root / "bin/mihomo").string() +
          " -> 不存在",
      "INFO quelt_cli::commands: [引擎] 检查路径: " + (root / "data/mihomo").string() +
          " -> 不存在",
      "INFO quelt_cli::commands: [引擎] 检查路径: " + (root / "sys/mihomo").string() + " -> 存在",
      "INFO quelt_cli::commands: [引擎] 二进制已找到: " + (root / "sys/mihomo").string(),
  };
  EXPECT_EQ(logs.lines(), expected);
}

}  // namespace
}  // namespace quelt::cli
