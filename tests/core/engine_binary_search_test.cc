/*
 * Drives find_engine_binary and find_engine_file_not_executable against file trees built in a
 * temporary root. The search's places point at the root's subdirectories: a stored path, the
 * program's directory, the data directory's engines subdirectory, system directories, and a PATH
 * string. The tables check which candidate wins and what is logged for each candidate checked.
 * engine_install_path is checked on its own for a data directory that is an engine directory.
 * Every row gets a fresh TempDir, so trees never mix.
 */
#include "core/engine_binary_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

using testing::TempDir;

// Creates the parent directories and a shell-script file, then sets exactly the given permission
// bits in place of the defaults.
void make_program(const std::filesystem::path& path, std::filesystem::perms perms) {
  std::filesystem::create_directories(path.parent_path());
  testing::write_text_file(path, "#!/bin/sh\n");
  std::filesystem::permissions(path, perms);
}

// owner_all includes owner execute; kNotExecutable has no execute bit at all.
constexpr auto kExecutable = std::filesystem::perms::owner_all;
constexpr auto kNotExecutable =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Files laid out under a temporary root; the search's places are "bin"
// (beside the program), "data" (the data directory), "sys" and "path".
struct SearchRow {
  std::string name;
  std::optional<std::string> stored;  // relative to the root
  // Builds the files this row needs under the root before the search runs.
  std::function<void(const std::filesystem::path& root)> setup;
  std::optional<std::string> expected;  // relative to the root
};

TEST(EngineBinarySearch, TakesTheFirstExecutableFileInSearchOrder) {
  using Row = SearchRow;
  // The search order is: the stored path, then beside the program ("bin"), then "data/engines",
  // then "sys", then PATH. A directory at "data/mihomo" and a file without execute permission are
  // both passed over.
  const Row rows[] = {
      {"the stored path first", "own/mihomo",
       [](const auto& root) {
         make_program(root / "own/mihomo", kExecutable);
         make_program(root / "data/engines/mihomo", kExecutable);
       },
       "own/mihomo"},
      {"a stored path that is gone is passed over", "own/mihomo",
       [](const auto& root) { make_program(root / "data/engines/mihomo", kExecutable); },
       "data/engines/mihomo"},
      {"the engines directory before the system", std::nullopt,
       [](const auto& root) {
         make_program(root / "data/engines/mihomo", kExecutable);
         make_program(root / "sys/mihomo", kExecutable);
       },
       "data/engines/mihomo"},
      {"the engine's working directory is not the binary", std::nullopt,
       [](const auto& root) {
         std::filesystem::create_directories(root / "data/mihomo");
         make_program(root / "sys/mihomo", kExecutable);
       },
       "sys/mihomo"},
      {"a file we may not execute is skipped", std::nullopt,
       [](const auto& root) {
         make_program(root / "data/engines/mihomo", kNotExecutable);
         make_program(root / "path/mihomo", kExecutable);
       },
       "path/mihomo"},
      {"nothing anywhere", std::nullopt, [](const auto&) {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir root;
    // The data directory exists in every row, even when setup puts nothing under it.
    std::filesystem::create_directories(root / "data");
    row.setup(root.path());
    const EngineBinarySearch search{.program_dir = root / "bin",
                                    .system_dirs = {root / "sys"},
                                    .path_env = (root / "path").string()};
    const auto stored =
        row.stored ? std::optional((root / *row.stored).string()) : std::optional<std::string>();
    testing::LogCapture logs;
    // On success the log names the path found. On failure a warning names only the engine.
    const auto found = find_engine_binary(stored, (root / "data").string(), search);
    if (row.expected) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, root / *row.expected);
      EXPECT_TRUE(logs.contains("[引擎] 二进制已找到: " + (root / *row.expected).string()));
    } else {
      EXPECT_FALSE(found.has_value());
      EXPECT_TRUE(logs.contains("WARN quelt_cli::commands: [引擎] 二进制未找到: mihomo"));
    }
  }
}

TEST(EngineBinarySearch, AnEngineDirectoryAsDataDirectoryLooksInTheDataRoot) {
  // A data directory ending in an engine component, trailing slash included, is first reduced to
  // its data root, so both calls give the same install path.
  EXPECT_EQ(engine_install_path("/home/u/.quelt-cli"), "/home/u/.quelt-cli/engines/mihomo");
  EXPECT_EQ(engine_install_path("/home/u/.quelt-cli/mihomo/"), "/home/u/.quelt-cli/engines/mihomo");
}

TEST(EngineBinarySearch, TheEngineBesideTheProgramWinsOverTheEnginesDirectory) {
  TempDir root;
  make_program(root / "bin/mihomo", kExecutable);
  make_program(root / "data/engines/mihomo", kExecutable);
  testing::LogCapture logs;
  // Only program_dir is set. The three expected log lines show that the search stops at the first
  // hit, leaving later places unchecked and unlogged.
  const auto found = find_engine_binary(std::nullopt, (root / "data").string(),
                                        {.program_dir = root / "bin"});
  EXPECT_EQ(found, root / "bin/mihomo");
  const std::vector<std::string> expected = {
      "INFO quelt_cli::commands: [引擎] 查找 mihomo 二进制",
      "INFO quelt_cli::commands: [引擎] 检查同目录: " + (root / "bin/mihomo").string() + " -> 存在",
      "INFO quelt_cli::commands: [引擎] 二进制已找到: " + (root / "bin/mihomo").string(),
  };
  EXPECT_EQ(logs.lines(), expected);
}

TEST(EngineBinarySearch, LogsEachCandidateItChecks) {
  TempDir root;
  make_program(root / "path/mihomo", kExecutable);
  testing::LogCapture logs;
  (void)find_engine_binary((root / "gone").string(), (root / "data").string(),
                           {.program_dir = root / "bin",
                            .system_dirs = {root / "sys"},
                            .path_env = (root / "path").string()});
  const std::vector<std::string> expected = {
      "INFO quelt_cli::commands: [引擎] 查找 mihomo 二进制",
      "INFO quelt_cli::commands: [引擎] 检查已保存路径: " + (root / "gone").string() + " -> 不存在",
      "INFO quelt_cli::commands: [引擎] 检查同目录: " + (root / "bin/mihomo").string() + " -> 不存在",
      "INFO quelt_cli::commands: [引擎] 检查路径: " + (root / "data/engines/mihomo").string() +
          " -> 不存在",
      "INFO quelt_cli::commands: [引擎] 检查路径: " + (root / "sys/mihomo").string() + " -> 不存在",
      "INFO quelt_cli::commands: [引擎] 候选路径均未找到, 尝试 which mihomo",
      "INFO quelt_cli::commands: [引擎] which 找到: " + (root / "path/mihomo").string(),
      "INFO quelt_cli::commands: [引擎] 二进制已找到: " + (root / "path/mihomo").string(),
  };
  EXPECT_EQ(logs.lines(), expected);
}

TEST(EngineBinarySearch, TellsTheFirstSearchedFileThatMayNotBeExecuted) {
  using Row = SearchRow;
  // Looks for the first candidate that is a regular file lacking execute permission, in the same
  // order as the search. When two places hold such a file, the earlier one is reported, and PATH
  // comes after "sys". An executable file or a directory yields nothing.
  const Row rows[] = {
      {"at the engines directory", std::nullopt,
       [](const auto& root) {
         make_program(root / "data/engines/mihomo", kNotExecutable);
         make_program(root / "sys/mihomo", kNotExecutable);
       },
       "data/engines/mihomo"},
      {"the stored path first", "own/mihomo",
       [](const auto& root) {
         make_program(root / "own/mihomo", kNotExecutable);
         make_program(root / "bin/mihomo", kNotExecutable);
       },
       "own/mihomo"},
      {"beside the program", std::nullopt,
       [](const auto& root) { make_program(root / "bin/mihomo", kNotExecutable); }, "bin/mihomo"},
      {"an executable file is not one", std::nullopt,
       [](const auto& root) { make_program(root / "data/engines/mihomo", kExecutable); },
       std::nullopt},
      {"a directory is not one", std::nullopt,
       [](const auto& root) { std::filesystem::create_directories(root / "data/engines/mihomo"); },
       std::nullopt},
      {"on PATH, as a download leaves it", std::nullopt,
       [](const auto& root) { make_program(root / "path/mihomo", kNotExecutable); }, "path/mihomo"},
      {"PATH after the other places", std::nullopt,
       [](const auto& root) {
         make_program(root / "path/mihomo", kNotExecutable);
         make_program(root / "sys/mihomo", kNotExecutable);
       },
       "sys/mihomo"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir root;
    // Unlike the first table, no data directory is created here beforehand.
    row.setup(root.path());
    const auto stored =
        row.stored ? std::optional((root / *row.stored).string()) : std::optional<std::string>();
    const auto idle = find_engine_file_not_executable(stored, (root / "data").string(),
                                                      {.program_dir = root / "bin",
                                                       .system_dirs = {root / "sys"},
                                                       .path_env = (root / "path").string()});
    if (row.expected) {
      EXPECT_EQ(idle, root / *row.expected);
    } else {
      EXPECT_EQ(idle, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace quelt
