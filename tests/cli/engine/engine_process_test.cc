/*
 * Tests the helpers that locate the engine program and its processes: regex escaping of a binary
 * path, the anchored pgrep pattern built from it, choosing the engine binary from the saved
 * config, the manual kill command, and the pgrep lookup of engine PIDs. Real programs are copied
 * from /bin into temporary directories, so each pattern must match one exact path.
 */
#include "cli/engine/engine_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "cli/cli_config.h"
#include "platform/process.h"
#include "support/fake_path.h"
#include "support/program_started.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

using testing::TempDir;

// A default search, under which these tests expect no binary beyond the stored one to be found.
const EngineBinarySearch kNowhere{};

// Each regex special character gets one backslash, while '-', '#', '&', '~' and non-ASCII bytes
// pass unchanged; the final pattern anchors at the start and needs a space or the end after the
// path.
TEST(EngineProcess, EscapesTheRegexCharactersOfABinaryPath) {
  struct Row {
    std::string path;
    std::string escaped;
  };
  const Row rows[] = {
      {"/opt/a+b/mi.homo", "/opt/a\\+b/mi\\.homo"},
      {"$()*+.?[]\\^{}|", "\\$\\(\\)\\*\\+\\.\\?\\[\\]\\\\\\^\\{\\}\\|"},
      {"/home/a-b/#&~/mihomo", "/home/a-b/#&~/mihomo"},
      {"/用户/引擎", "/用户/引擎"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(escape_binary_path(row.path), row.escaped);
  }
  EXPECT_EQ(match_pattern_for("/opt/q/mihomo", 1234),
            (EngineMatchPattern{1234, "^/opt/q/mihomo( |$)"}));
}

// A missing, blank or non-existent stored path yields nothing here; only an existing program file
// is returned.
TEST(EngineProcess, TheStoredBinaryPathWinsWhileItIsAProgram) {
  TempDir dir;
  const auto program = dir / "own-mihomo";
  std::filesystem::copy_file("/bin/true", program);
  struct Row {
    std::optional<std::string> stored;
    std::optional<std::filesystem::path> expected;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt},
      {"  \t", std::nullopt},
      {"/not/there/mihomo", std::nullopt},  // the search goes on, and finds nothing here
      {program.string(), program},
  };
  for (const auto& row : rows) {
    CliConfig config;
    config.binary_path = row.stored;
    ASSERT_TRUE(config.save(dir.path()));
    EXPECT_EQ(configured_engine_binary(dir.path(), kNowhere), row.expected);
  }
  // A stop looks for the processes of the recorded path, file or not.
  CliConfig config;
  config.binary_path = "/not/there/mihomo";
  ASSERT_TRUE(config.save(dir.path()));
  // StoredBinary::AsRecorded returns the stored path even though no file exists at it.
  EXPECT_EQ(configured_engine_binary(dir.path(), kNowhere, StoredBinary::AsRecorded),
            std::filesystem::path("/not/there/mihomo"));
}

TEST(EngineProcess, TheManualKillCommandNamesPidsOnly) {
  const std::uint32_t pids[] = {4242, 4343};
  EXPECT_EQ(manual_kill_command(pids), "sudo kill 4242 4343");
}

// No account to match: pgrep does not run.
TEST(EngineProcess, APatternWithoutAnAccountRunsNothing) {
  TempDir dir;
  testing::FakePath fakes;
  fakes.add_script("pgrep",
                   "#!/bin/sh\necho \"$0 $*\" >> " + (dir / "calls").string() + "\necho 4242\n");
  const EngineMatchPattern nobody{.uid = std::nullopt, .pattern = "^/opt/q/mihomo( |$)"};
  EXPECT_TRUE(engine_process_ids(nobody).empty());
  // The fake pgrep appends every call to "calls", so the missing file shows it never ran.
  EXPECT_FALSE(std::filesystem::exists(dir / "calls"));
}

TEST(EngineProcess, PgrepFindsTheEngineByItsBinaryPathOnly) {
  TempDir dir;
  // The '.' and '+' in the name check that escaping keeps them from acting as regex operators.
  const auto binary = dir / "mi.homo+1";
  std::filesystem::copy_file("/bin/sleep", binary);
  const auto pattern = match_pattern_for(binary, process::real_uid());
  // A prefix is not a match.
  const auto lookalike = match_pattern_for(dir / "mi.homo", process::real_uid());
  EXPECT_TRUE(engine_process_ids(pattern).empty());

  auto engine = process::spawn({binary.string(), "30"});
  ASSERT_TRUE(engine.has_value() && testing::program_started(engine->pid()));
  // The lookup returns exactly the spawned PID, read from pgrep's output.
  EXPECT_EQ(engine_process_ids(pattern),
            std::vector<std::uint32_t>{static_cast<std::uint32_t>(engine->pid())});
  EXPECT_TRUE(engine_process_ids(lookalike).empty());

  // The engine is killed and reaped before the last lookup, so the empty result there means it has
  // gone.
  ASSERT_TRUE(engine->kill(SIGKILL).has_value());
  ASSERT_TRUE(engine->wait().has_value());
  EXPECT_TRUE(engine_process_ids(pattern).empty());
}

}  // namespace
}  // namespace quelt::cli
