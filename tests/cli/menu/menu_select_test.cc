/*
 * Tests menu_select, the arrow-key chooser, by starting this test binary again as a child. An
 * environment flag and a test filter make the child run only the scenario. On a pseudo-terminal,
 * Down and Enter pick the second label and the child prints that index. Started with stdin from
 * /dev/null and its output captured, the child prints the fixed notice that lists the subcommands
 * and exits with 1.
 */
#include "cli/menu/menu_select.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/pty_driver.h"

namespace quelt::cli {
namespace {

// menu_select may end the process, so each case runs in a child: this test
// binary started again with only the scenario below selected.
constexpr char kMenuScenarioFilter[] = "--gtest_filter=MenuScenario.RunsWhenStartedAsAChild";

TEST(MenuScenario, RunsWhenStartedAsAChild) {
  // In the parent run the flag is absent, so the scenario skips itself.
  if (std::getenv("QUELT_MENU_SCENARIO") == nullptr) GTEST_SKIP() << "only run as a child";
  const std::vector<std::string> labels = {"登录", "检查更新", "退出"};
  const auto chosen = menu_select(labels, "qc");
  // Prints -1 when nothing was chosen, so the parent can read either outcome from the output.
  std::printf("chosen %d\n", chosen ? static_cast<int>(*chosen) : -1);
  std::fflush(stdout);
  // _Exit ends the child at once with 0, skipping the rest of the test run.
  std::_Exit(0);
}

const std::vector<std::pair<std::string, std::string>> kScenarioEnv = {
    {"QUELT_MENU_SCENARIO", "1"}};

TEST(MenuSelect, ChoosesOnTheControllingTerminal) {
  testing::PtyDriver pty({"/proc/self/exe", kMenuScenarioFilter}, {.env_set = kScenarioEnv});
  ASSERT_TRUE(pty.wait_for_output("> 登录"));
  // ESC [ B is the Down arrow key and \r is Enter, which moves from 登录 to index 1.
  pty.send("\x1b[B\r");
  ASSERT_TRUE(pty.wait_for_output("chosen 1"));
  const auto status = pty.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 0);
}

TEST(MenuSelect, WithoutATerminalPrintsTheNoticeAndEndsWith1) {
  process::SpawnOptions options{.stdin_mode = process::Stdio::null()};
  options.env_set = kScenarioEnv;
  const auto ran =
      process::run({"/proc/self/exe", kMenuScenarioFilter}, options, std::chrono::seconds(30));
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->status.code(), 1);
  // The child ends before printing "chosen", so stderr holds the notice alone.
  EXPECT_EQ(ran->err,
            "\n"
            "  无法进入交互菜单：当前环境没有可交互终端（stderr is not a terminal）\n"
            "  交互菜单要求 stderr 是终端；输出重定向、cron、systemd、CI、docker -d 都不满足。\n"
            "\n"
            "  非交互场景请直接用子命令：\n"
            "    qc heartbeat     单次心跳上报\n"
            "    qc proxy-port    查询当前代理端口（未连接时退出码 1）\n"
            "    qc update        自更新\n"
            "    qc uninstall     卸载\n"
            "\n"
            "  若只是重定向了输出，去掉 2> / > 重定向后重跑即可。\n");
}

}  // namespace
}  // namespace quelt::cli
