// The interactive session's start-up, through the real program on a
// pseudo-terminal.

#include "cli/interactive_session.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <filesystem>
#include <string>

#include "menu_road.h"
#include "run_cli_process.h"
#include "support/http_server.h"

namespace quelt::cli {
namespace {

using StartUp = MenuRoad;

TEST_F(StartUp, StartedAsQcShowsItsBannerKeepsItsDataInDotQcAndQuits) {
  seed(store_base());
  // The file must be gone after the run (checked at 251), so start-up removes it from the data
  // directory.
  testing::write_text_file(data_dir() / "c3d7f2a1", "stale settings");
  start();
  // "qc v2.3.7" is 9 bytes: a box 28 wide, 9 spaces left and 10 right.
  ASSERT_TRUE(see("  ║          qc v2.3.7           ║"));
  ASSERT_TRUE(see("  ⚠️  尚未登录，请选择 [1] 登录"));
  ASSERT_TRUE(see("[OFF] ─────── 主菜单 ───────"));
  ASSERT_TRUE(choose("登录", 2));  // 退出
  ASSERT_TRUE(see("再见！"));
  // nullopt here means the program had not exited within 20 seconds.
  const auto status = pty_->wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 0);

  // The logs directory exists after a plain start and quit, so start-up creates it.
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "logs"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "c3d7f2a1"));
  const termios mode = pty_->terminal_mode();
  // After exit the terminal is back in canonical mode with echo and signal keys, so the menu's
  // key-by-key input does not outlast the program.
  EXPECT_TRUE(mode.c_lflag & ICANON);
  EXPECT_TRUE(mode.c_lflag & ECHO);
  EXPECT_TRUE(mode.c_lflag & ISIG);
}

TEST_F(StartUp, TheOperatorsSettingsDocumentDrivesTheUpdateNotice) {
  testing::HttpServer operator_storage;
  operator_storage.answer(
      "GET", "/app/config.json",
      testing::Answer::text(
          200, R"({"apiSettings":{"urls":[]},"updateInfo":{"latestVersion":"9.9.9"}})"));
  seed(store_base());
  // Points the settings lookup at the local server; its latestVersion 9.9.9 is above the running
  // 2.3.7, which produces the notice.
  env_overrides_ = {{"QUELT_APP_CONFIG_URLS", operator_storage.url("/app/config.json")}};
  start();
  ASSERT_TRUE(see("  有新版本可用: v9.9.9 (当前 v2.3.7)"));
  ASSERT_TRUE(choose("登录", 2));
  ASSERT_TRUE(see("再见！"));
  ASSERT_TRUE(pty_->wait_exit(std::chrono::seconds(20)).has_value());
}

// The version compare reads only what stands before "-", so the rest of the
// document's text reaches the notice: as text, never as the terminal's
// commands (a window title, a colour).
TEST_F(StartUp, TerminalCommandsInTheSettingsDocumentArePrintedAsText) {
  testing::HttpServer operator_storage;
  operator_storage.answer(
      "GET", "/app/config.json",
      testing::Answer::text(200, R"({"apiSettings":{"urls":[]},)"
                                 R"("updateInfo":{"latestVersion":)"
                                 R"("9.9.9-\u001b]0;TITLE\u0007\u001b[41mred\u009b2J\u202e"}})"));
  seed(store_base());
  env_overrides_ = {{"QUELT_APP_CONFIG_URLS", operator_storage.url("/app/config.json")}};
  start();
  // The escape and bell bytes, U+009B and U+202E are gone, and their printable remainder stays in
  // the line.
  ASSERT_TRUE(see("  有新版本可用: v9.9.9-]0;TITLE[41mred2J (当前 v2.3.7)"));
  ASSERT_TRUE(choose("登录", 2));
  ASSERT_TRUE(see("再见！"));
  ASSERT_TRUE(pty_->wait_exit(std::chrono::seconds(20)).has_value());
  const std::string output = pty_->output();
  // These checks read the raw bytes the program wrote, not the rendered screen, so no control
  // sequence can hide behind its own effect.
  EXPECT_EQ(output.find("\x1b]"), std::string::npos);  // no title (or any other OSC) was set
  EXPECT_EQ(output.find("\x1b[41m"), std::string::npos);
  EXPECT_EQ(output.find("\u009b"), std::string::npos);
  EXPECT_EQ(output.find("\u202e"), std::string::npos);
  // screen() is the rendered view; the text must appear there as plain characters.
  EXPECT_NE(pty_->screen().find("有新版本可用: v9.9.9-]0;TITLE[41mred2J (当前 v2.3.7)"),
            std::string::npos)
      << pty_->screen();
}

TEST_F(StartUp, WithoutAnyReadableSettingsDocumentNoUpdateIsOffered) {
  testing::HttpServer operator_storage;  // answers 404 to everything
  seed(store_base());
  env_overrides_ = {{"QUELT_APP_CONFIG_URLS", operator_storage.url("/app/config.json")}};
  start();
  ASSERT_TRUE(see("[OFF] ─────── 主菜单 ───────"));
  ASSERT_TRUE(choose("登录", 2));
  ASSERT_TRUE(see("再见！"));
  ASSERT_TRUE(pty_->wait_exit(std::chrono::seconds(20)).has_value());
  // At least one request shows the document was asked for, so the missing notice comes from the
  // 404 answers and not from a skipped lookup.
  EXPECT_GE(operator_storage.requests().size(), 1U);
  EXPECT_EQ(pty_->output().find("有新版本可用"), std::string::npos);
}

TEST_F(StartUp, AWordThatIsNoSubcommandStartsTheMenu) {
  seed(store_base());
  // Subcommand names are matched exactly: "Update", with a capital, is not the update subcommand,
  // so the menu opens.
  start({"Update"});
  ASSERT_TRUE(see("[OFF] ─────── 主菜单 ───────"));
  ASSERT_TRUE(choose("登录", 2));
  ASSERT_TRUE(see("再见！"));
  const auto status = pty_->wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 0);
}

TEST_F(StartUp, LoggedInSummaryCountsTheCachedNodes) {
  CliConfig config = store_base();
  // Any stored session counts as logged in here, even "{}"; the node count is the length of the
  // cached array.
  config.session_json = "{}";
  config.nodes_json = R"([{"name":"a"},{"name":"b"},{"name":"c"}])";
  seed(config);
  start();
  ASSERT_TRUE(see("  已登录"));
  ASSERT_TRUE(see("  已缓存 3 个节点"));
  ASSERT_TRUE(choose("连接代理", 6));  // 退出
  ASSERT_TRUE(see("再见！"));
}

TEST_F(StartUp, WithoutATerminalTheNoticeNamesTheSubcommandsAndExitsOne) {
  seed(store_base());
  // No pseudo-terminal: stderr is captured, so the menu cannot run.
  const process::Output out = run_cli_process({}, home_.path(), program());
  // The notice itself is the selection prompt's; here it comes from the
  // start-up of a program named qc, after the logging's own note.
  EXPECT_TRUE(out.err.starts_with(
      "[log] 日志文件名前缀已更新 old=app new=linux-cli（下次跨日轮转生效）\n"
      "\n"
      "  无法进入交互菜单：当前环境没有可交互终端（stderr is not a terminal）\n"))
      << out.err;
  EXPECT_NE(out.err.find("    qc heartbeat     单次心跳上报\n"), std::string::npos) << out.err;
  // The menu heading is still written to stdout before the notice ends the run.
  EXPECT_NE(out.out.find("[OFF] ─────── 主菜单 ───────\n"), std::string::npos) << out.out;
  // Exit code 1 marks the missing terminal; a normal quit gives 0.
  EXPECT_EQ(out.status.code(), 1);
}

}  // namespace
}  // namespace quelt::cli
