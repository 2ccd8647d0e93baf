// Subcommands answered by the program library.

#include "cli/cli_main.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/commands/provider_address.h"
#include "cli/shell/shell_init.h"
#include "run_cli_process.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

// Extra arguments are ignored, and the output clears both the lower-case and the upper-case proxy
// variables.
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
  // The wrapper is built from the name the program was run under, which here is the link's name
  // "qc".
  std::filesystem::create_symlink(kCliProgram, bin / "qc");
  const process::Output out = run_cli_process({"shell-init"}, home.path(), bin / "qc");
  EXPECT_EQ(out.out, *shell_wrapper_text("qc"));
  EXPECT_EQ(out.status.code(), 0);
}

TEST(Subcommands, ShellInitRefusesAnUnsafeProgramName) {
  testing::TempDir home;
  testing::TempDir bin;
  // A name containing shell command substitution yields no wrapper at all. Stdout stays empty and
  // the exit status is 1, so a shell that evaluates the output runs nothing.
  std::filesystem::create_symlink(kCliProgram, bin / "q$(touch x)");
  const process::Output out = run_cli_process({"shell-init"}, home.path(), bin / "q$(touch x)");
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, kUnsafeProgramNameLine);
  EXPECT_EQ(out.status.code(), 1);
}

// With no update address configured, update only tells the user to update by hand and still exits
// 0. Starting the core also creates the logs directory under the home.
TEST(Subcommands, UpdateWithoutADownloadUrlSaysHowToUpdateByHand) {
  testing::TempDir home;
  const process::Output out = run_cli_process({"update"}, home.path());
  EXPECT_EQ(out.out,
            "  ℹ️  当前版本: v2.3.7\n"
            "  配置中未设置更新地址，请手动下载新版并执行 install.sh\n");
  // The logging's own note when the core start names the log files.
  EXPECT_EQ(out.err, "[log] 日志文件名前缀已更新 old=app new=linux-cli（下次跨日轮转生效）\n");
  EXPECT_EQ(out.status.code(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".quelt-cli" / "logs"));
}

// Both rows lack a stored login and exit with status 1 and empty stdout. The last stderr line
// depends on whether the bundled config names a provider.
TEST(Subcommands, HeartbeatWithoutALoginEndsWithCodeOne) {
  struct Row {
    std::string name;
    std::string bundled;
    std::string line;
  };
  const Row rows[] = {
      {"a provider", R"({"apiSettings":{"urls":[{"url":"http://127.0.0.1:1"}]}})",
       "  ❌ 未登录，请先运行 quelt-cli 完成登录\n"},
      {"no provider", "", std::string(kNoProviderAddressLine)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir home;
    const process::Output out =
        run_cli_process({"heartbeat"}, home.path(), kCliProgram,
                        {{"QUELT_BUNDLED_APP_CONFIG", row.bundled}});
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err,
              "[log] 日志文件名前缀已更新 old=app new=linux-cli（下次跨日轮转生效）\n" + row.line);
    EXPECT_EQ(out.status.code(), 1);
  }
}

}  // namespace
}  // namespace quelt::cli
