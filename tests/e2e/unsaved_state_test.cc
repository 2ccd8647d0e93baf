// Saves that fail, as the user meets them through quelt-cli on a
// pseudo-terminal against the stage of the demo: a home the account cannot
// write, a full disk at login and at refresh, a disk that fills before
// connect, and one that fills while connected (a node switch, the
// disconnect). What was not saved is never announced with a success line.
// A proxy marker that cannot be written leaves the recorded connection
// running, with the proxy variables to export by hand.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_config.h"
#include "cli/shell/proxy_marker.h"
#include "core/session/session.h"
#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "panel/panel_type.h"
#include "support/eventually.h"
#include "support/foreign_account.h"
#include "support/private_mount.h"
#include "support/proxied_get.h"

namespace quelt::demo {
namespace {

namespace stdfs = std::filesystem;

constexpr std::chrono::seconds kUnsavedWait{120};
constexpr std::uint64_t kSmallDisk = 16 * 1024;
constexpr std::string_view kLoggedOutMenuItem = "> 登录";
constexpr std::string_view kLoggedInMenuItem = "> 连接代理";

class UnsavedState : public StageRoad {
 protected:
  bool on_screen(std::string_view text) const {
    return session_->screen().find(text) != std::string::npos;
  }

  // The rows of the ended program's screen holding every one of `texts`.
  std::vector<std::string> rows_with(std::initializer_list<std::string_view> texts) const {
    std::vector<std::string> rows = session_->take_new_rows();
    std::erase_if(rows, [&](const std::string& row) {
      return !std::all_of(texts.begin(), texts.end(), [&](std::string_view text) {
        return row.find(text) != std::string::npos;
      });
    });
    return rows;
  }

  void expect_nothing_running() const {
    EXPECT_TRUE(testing::eventually([&] { return stage_->running_processes().empty(); },
                                    std::chrono::seconds(30)))
        << stage_->running_processes().size() << " processes of the run left";
  }

  std::string store_path() const { return cli::cli_config_path(stage_->data_dir()).string(); }

  // The stage's account logged in as a login stores it, with no nodes yet.
  void store_login() const {
    cli::CliConfig config = cli::CliConfig::load(stage_->data_dir());
    config.session_json = session_to_json({.token = std::string(testing::PanelStandIn::kToken),
                                           .panel_url = stage_->panel_url(),
                                           .panel_type = panel::PanelType::V2Board});
    config.panel_url = stage_->panel_url();
    config.panel_type = "v2board";
    ASSERT_TRUE(config.save(stage_->data_dir()));
  }

  // Connects with the first node, no TUN, rule mode.
  void connect_first_node() {
    ASSERT_TRUE(session_->choose("连接代理"));
    ASSERT_TRUE(session_->choose("否 (系统代理模式)"));
    ASSERT_TRUE(session_->choose("规则模式"));
    ASSERT_TRUE(session_->choose(stage_->node_names().front(), kUnsavedWait));
  }

  // A login made by the program, then its data directory on a small disk of
  // its own, but for the engine's own files and the log, which keep their
  // room when it is filled.
  void log_in_then_move_to_a_small_disk() {
    start();
    type_login();
    ASSERT_TRUE(session_->wait_for_text(kLoggedInMenuItem, kUnsavedWait)) << session_->screen();
    quit("退出");
    session_.reset();

    const stdfs::path held = stage_->root() / "held";
    stdfs::create_directory(held);
    const std::vector<std::string> roomy = {"mihomo", "logs"};
    for (const std::string& name : roomy) stdfs::rename(stage_->data_dir() / name, held / name);
    disk_ = std::make_unique<testing::SmallTmpfs>(stage_->data_dir(), 4 * kSmallDisk);
    ASSERT_EQ(disk_->failure(), "");
    for (const std::string& name : roomy) {
      stdfs::create_directory(stage_->data_dir() / name);
      kept_roomy_.push_back(
          std::make_unique<testing::BindMount>(held / name, stage_->data_dir() / name));
      ASSERT_EQ(kept_roomy_.back()->failure(), "");
    }
  }

  // Undone in reverse: the roomy places before the disk they sit on.
  std::unique_ptr<testing::SmallTmpfs> disk_;
  std::vector<std::unique_ptr<testing::BindMount>> kept_roomy_;
};

// A home the account cannot write (a fresh account's data directory cannot
// be made, as with `chmod 555 $HOME`): run as another account, since root
// writes through any mode bits.
TEST_F(UnsavedState, AHomeTheAccountCannotWriteKeepsNoLoginAndSaysWhyOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the program as another account needs root";
  // The program's copy in the stage: the build may lie in a checkout other
  // accounts cannot enter.
  install_program_copy(stage_->cli().filename().string());
  for (const stdfs::path& dir : {stage_->root(), stage_->home(), stage_->data_dir(),
                                 stage_->engine_path().parent_path(), program_.parent_path()}) {
    testing::open_to_other_accounts(dir);
  }
  stdfs::permissions(stage_->data_dir() / cli::kLegacyCliConfigFileName,
                     stdfs::perms::others_read | stdfs::perms::group_read,
                     stdfs::perm_options::add);

  auto as_account = testing::foreign_account_command({program_.string()});
  if (!as_account) GTEST_SKIP() << "setpriv is not installed (util-linux)";
  session_ = std::make_unique<ScreenSession>(std::move(*as_account), stage_->program_env());
  ASSERT_TRUE(session_->wait_for_text(kMenuHeading)) << session_->screen();
  type_login();
  ASSERT_EQ(
      session_->wait_for_any(
          {"  ❌ 登录信息保存失败，本次登录未保留: " + store_path() + ": Permission denied", "✅"},
          kUnsavedWait),
      0u)
      << session_->screen();
  ASSERT_TRUE(session_->wait_for_text(kLoggedOutMenuItem)) << session_->screen();
  quit("退出");

  EXPECT_FALSE(on_screen("✅")) << session_->screen();
  // The log's failure, said once: the directory that cannot be made.
  EXPECT_EQ(
      rows_with({"[log] ", "失败"}),
      std::vector<std::string>{"[log] EncryptedFileWriter 创建日志目录失败 dir=" +
                               (stage_->data_dir() / "logs").string() + ": Permission denied"})
      << session_->screen();
  EXPECT_FALSE(stdfs::exists(store_path()));
}

// HOME on a full 16 KiB disk: a login that cannot be kept ends there, and a
// refresh of a stored login counts no nodes it could not cache.
TEST_F(UnsavedState, AFullDiskNeverCountsNodesItDidNotCache) {
  if (const std::string why = testing::private_mounts_unavailable(); !why.empty()) {
    GTEST_SKIP() << "a small disk needs a mount: " << why;
  }
  const std::string full = ": No space left on device";
  {
    testing::SmallTmpfs disk(stage_->home(), kSmallDisk);
    ASSERT_EQ(disk.failure(), "");
    start();
    ASSERT_TRUE(disk.fill());
    type_login();
    ASSERT_EQ(
        session_->wait_for_any(
            {"  ❌ 登录信息保存失败，本次登录未保留: " + store_path() + full, "✅"}, kUnsavedWait),
        0u)
        << session_->screen();
    ASSERT_TRUE(session_->wait_for_text(kLoggedOutMenuItem)) << session_->screen();
    quit("退出");
    EXPECT_FALSE(on_screen("✅")) << session_->screen();
  }

  store_login();
  testing::SmallTmpfs disk(stage_->home(), kSmallDisk);
  ASSERT_EQ(disk.failure(), "");
  start();
  ASSERT_TRUE(session_->wait_for_text(kLoggedInMenuItem)) << session_->screen();
  ASSERT_TRUE(disk.fill());
  ASSERT_TRUE(session_->choose("刷新订阅"));
  ASSERT_EQ(session_->wait_for_any({"  ❌ 节点缓存保存失败: " + store_path() + full, "✅ 获取到"},
                                   kUnsavedWait),
            0u)
      << session_->screen();
  ASSERT_TRUE(session_->wait_for_count(kMenuHeading, 2)) << session_->screen();
  quit("退出");
  EXPECT_FALSE(on_screen("✅ 获取到")) << session_->screen();
}

// The disk fills after the login: the engine's own files and the log still
// have room, the rest of the data directory (the store, the marker) has
// none. The connect fails with the reason and leaves nothing running.
TEST_F(UnsavedState, AConnectOnADiskFilledAfterLoginFailsAndLeavesNothingRunning) {
  if (const std::string why = testing::private_mounts_unavailable(); !why.empty()) {
    GTEST_SKIP() << "a small disk needs a mount: " << why;
  }
  ASSERT_NO_FATAL_FAILURE(log_in_then_move_to_a_small_disk());
  ASSERT_TRUE(disk_->fill());

  start();
  connect_first_node();
  ASSERT_TRUE(session_->wait_for_text("     连接无法记录，本次连接已终止", kUnsavedWait))
      << session_->screen();
  EXPECT_TRUE(on_screen("  ❌ 连接状态保存失败: " + store_path() + ": No space left on device"))
      << session_->screen();
  ASSERT_TRUE(session_->wait_for_count(kMenuHeading, 2)) << session_->screen();
  EXPECT_FALSE(on_screen("当前节点连通")) << session_->screen();
  quit("退出");
  expect_nothing_running();
}

// Only the marker cannot be written (a directory holds its name): the
// store records the connection, the engine carries traffic, and the user
// reads the exports to type instead of the hint.
TEST_F(UnsavedState, AMarkerThatCannotBeWrittenKeepsTheConnectionAndGivesTheExports) {
  start();
  type_login();
  ASSERT_TRUE(session_->wait_for_text(kLoggedInMenuItem, kUnsavedWait)) << session_->screen();
  const stdfs::path marker = cli::proxy_marker_path(stage_->data_dir());
  stdfs::create_directory(marker);
  connect_first_node();
  ASSERT_EQ(
      session_->wait_for_any(
          {"  请手动 export（仅当前 shell，断开后要自己 unset）：", "连接无法记录"}, kUnsavedWait),
      0u)
      << session_->screen();
  const auto status = session_->wait_exit(kUnsavedWait);
  ASSERT_TRUE(status.has_value()) << session_->screen();
  EXPECT_TRUE(status->success()) << session_->screen();

  const std::string port = std::to_string(stage_->proxy_port());
  const std::vector<std::string> advice = {
      "  ❌ 代理标记文件写入失败: " + marker.string() + ": Is a directory",
      "     shell wrapper 无法自动 export 代理变量，当前 shell 的流量仍走真实出口！",
      "",
      "  请手动 export（仅当前 shell，断开后要自己 unset）：",
      "    export http_proxy=http://127.0.0.1:" + port,
      "    export https_proxy=http://127.0.0.1:" + port,
      "    export all_proxy=socks5://127.0.0.1:" + port};
  const std::vector<std::string> rows = session_->take_new_rows();
  EXPECT_NE(std::search(rows.begin(), rows.end(), advice.begin(), advice.end()), rows.end())
      << session_->screen();
  // The advice takes the place of the usual hint.
  EXPECT_FALSE(on_screen("立即生效")) << session_->screen();
  EXPECT_TRUE(cli::CliConfig::load(stage_->data_dir()).connected);
  const auto page = testing::proxied_get(stage_->page_url(), "http://127.0.0.1:" + port);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->body, DemoStage::kPageText);
}

// The disk fills while connected: the node switch and the disconnect still
// act on the engine, but the store keeps neither, and neither is announced
// as done.
TEST_F(UnsavedState, ADiskFilledWhileConnectedAnnouncesNoSwitchOrDisconnectItCouldNotKeep) {
  if (const std::string why = testing::private_mounts_unavailable(); !why.empty()) {
    GTEST_SKIP() << "a small disk needs a mount: " << why;
  }
  ASSERT_NO_FATAL_FAILURE(log_in_then_move_to_a_small_disk());
  start();
  connect_first_node();
  ASSERT_TRUE(session_->wait_exit(kUnsavedWait).has_value()) << session_->screen();
  ASSERT_TRUE(stdfs::exists(cli::proxy_marker_path(stage_->data_dir())));

  start();
  ASSERT_TRUE(disk_->fill());
  const std::string full = store_path() + ": No space left on device";
  ASSERT_TRUE(session_->choose("切换节点"));
  ASSERT_TRUE(session_->choose(stage_->node_names().back()));
  ASSERT_EQ(session_->wait_for_any(
                {"  ❌ 节点选择保存失败，下次启动不会保留: " + full, "✅ 已切换到"}, kUnsavedWait),
            0u)
      << session_->screen();
  EXPECT_TRUE(on_screen("  已切换到: " + stage_->node_names().back())) << session_->screen();
  ASSERT_TRUE(session_->choose("断开连接"));
  ASSERT_EQ(session_->wait_for_any(
                {"  ❌ 连接记录清除失败，下次启动仍记为已连接: " + full, "✅ 已断开"}, kUnsavedWait),
            0u)
      << session_->screen();
  quit("退出");
  EXPECT_FALSE(on_screen("✅")) << session_->screen();
  EXPECT_FALSE(stdfs::exists(cli::proxy_marker_path(stage_->data_dir())));
  expect_nothing_running();
}

}  // namespace
}  // namespace quelt::demo
