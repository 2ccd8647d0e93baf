/*
 * Tests EngineTools, which holds absolute paths to system tools plus a runner callback that
 * executes them. from_system_dirs looks only in fixed system directories. run passes the tool path
 * followed by its arguments to the runner. An empty tool path fails with NotFound before anything
 * runs, and the production runner keeps at most kToolOutputMaxBytes of stdout.
 */
#include "engine/engine_tools.h"

#include <gtest/gtest.h>

#include "support/fake_path.h"

namespace quelt::engine {
namespace {

TEST(EngineTools, FindsToolsInSystemDirectoriesNeverAlongPath) {
  // The decoy kill and sh scripts live in fake_path.dir(). The directory checks below show that
  // lookup never picks them.
  testing::FakePath fake_path;
  fake_path.add_script("kill", "#!/bin/sh\nexit 0\n");
  fake_path.add_script("sh", "#!/bin/sh\nexit 0\n");

  EngineTools tools = EngineTools::from_system_dirs();

  for (const std::filesystem::path& tool : {tools.kill, tools.sh}) {
    SCOPED_TRACE(tool.native());
    ASSERT_FALSE(tool.empty());
    EXPECT_NE(tool.parent_path(), fake_path.dir());
    EXPECT_TRUE(tool.parent_path() == "/usr/sbin" || tool.parent_path() == "/usr/bin" ||
                tool.parent_path() == "/sbin" || tool.parent_path() == "/bin");
  }
}

TEST(EngineTools, RunsTheProgramWithItsArgumentsThroughTheRunner) {
  std::vector<std::vector<std::string>> seen;
  EngineTools tools{
      .kill = "/usr/bin/kill",
      .runner = [&](const std::vector<std::string>& argv,
                    const process::SpawnOptions&) -> process::Result<process::Output> {
        seen.push_back(argv);
        return process::Output{.status = process::ExitStatus::from_wait_status(0)};
      }};
  const std::vector<std::string> args = {"-f", "x"};

  ASSERT_TRUE(tools.run(tools.kill, args));

  // argv[0] is the tool path itself, so the runner receives /usr/bin/kill, then -f, then x.
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"/usr/bin/kill", "-f", "x"}}));
}

TEST(EngineTools, MissingProgramIsNotFoundWithoutRunningAnything) {
  bool ran = false;
  EngineTools tools{
      .runner = [&](const std::vector<std::string>&,
                    const process::SpawnOptions&) -> process::Result<process::Output> {
        ran = true;
        return process::Output{.status = process::ExitStatus::from_wait_status(0)};
      }};

  // lsof was never set, so its path is empty and run reports NotFound without calling the runner.
  process::Result<process::Output> result = tools.run(tools.lsof, {});

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, process::Error::Kind::NotFound);
  EXPECT_FALSE(ran);
}

TEST(EngineTools, ProductionRunnerRunsTheRealProgram) {
  EngineTools tools = EngineTools::from_system_dirs();
  // Under sh -c, "_" becomes $0 and "hello" becomes $1, so the script prints hello and a newline.
  const std::vector<std::string> args = {"-c", "echo \"$1\"", "_", "hello"};

  process::Result<process::Output> result = tools.run(tools.sh, args);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->status.success());
  EXPECT_EQ(result->out, "hello\n");
}

TEST(EngineTools, ProductionRunnerKeepsAtMostTheOutputCap) {
  EngineTools tools = EngineTools::from_system_dirs();
  // The script writes cap+1 bytes of '7'. Only the first kToolOutputMaxBytes are kept, and the
  // call still succeeds.
  const std::vector<std::string> args = {"-c", "head -c $(($1 + 1)) /dev/zero | tr '\\0' 7", "_",
                                         std::to_string(kToolOutputMaxBytes)};

  process::Result<process::Output> result = tools.run(tools.sh, args);

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->out, std::string(kToolOutputMaxBytes, '7'));
}

}  // namespace
}  // namespace quelt::engine
