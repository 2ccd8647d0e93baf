// Subcommands answered by the program library.

#include "cli/cli_main.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/shell_init.h"
#include "run_cli_process.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

TEST(Subcommands, UnproxyPrintsTheUnsetLine) {
  testing::TempDir home;
  const process::Output out = run_cli_process({"unproxy", "ignored"}, home.path());
  EXPECT_EQ(out.out, "unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY\n");
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.status.code(), 0);
}

TEST(Subcommands, ShellInitPrintsTheWrapperForTheProgramName) {
  testing::TempDir home;
  testing::TempDir bin;
  std::filesystem::create_symlink(kCliProgram, bin / "qc");
  const process::Output out = run_cli_process({"shell-init"}, home.path(), bin / "qc");
  EXPECT_EQ(out.out, *shell_wrapper_text("qc"));
  EXPECT_EQ(out.status.code(), 0);
}

TEST(Subcommands, ShellInitRefusesAnUnsafeProgramName) {
  testing::TempDir home;
  testing::TempDir bin;
  std::filesystem::create_symlink(kCliProgram, bin / "q$(touch x)");
  const process::Output out = run_cli_process({"shell-init"}, home.path(), bin / "q$(touch x)");
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, kUnsafeProgramNameLine);
  EXPECT_EQ(out.status.code(), 1);
}

TEST(Subcommands, HeartbeatIsNotAvailableYet) {
  testing::TempDir home;
  const process::Output out = run_cli_process({"heartbeat"}, home.path());
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "  ❌ heartbeat: not available yet\n");
  EXPECT_EQ(out.status.code(), 1);
}

}  // namespace
}  // namespace quelt::cli
