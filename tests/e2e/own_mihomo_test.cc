// The user's own mihomo, run from the very file quelt-cli runs as its
// engine but with its own configuration and folder (`mihomo -f own.yaml -d
// ~/own-mihomo`), beside quelt-cli driven through every road that starts or
// stops an engine: login with its delay test, 测速, 停止后台引擎, connect, a
// second copy of quelt-cli of the same account (a copy under another name
// keeps its data in ~/.NAME) logging in, 断开连接, 退出登录 and uninstall. That mihomo serves throughout, and the second copy leaves the
// first copy's connected engine carrying traffic; a stale engine of the
// data directory's own folder (launched for it, named by no record) is
// still ended before the first start.
//
// Run as an ordinary account where the machine allows (root hands the
// stage to another account through setpriv), else as the test's own.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli_config.h"
#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "engine_double/engine_double_harness.h"
#include "platform/process.h"
#include "support/engine_stand_in.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/foreign_account.h"
#include "support/program_started.h"
#include "support/proxied_get.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kOwnRoadWait{120};
constexpr std::chrono::seconds kOwnUninstallLimit{60};
constexpr std::string_view kOwnSecret = "own-secret";
constexpr std::string_view kSecondCopyName = "quelt-second-copy";

class OwnMihomo : public StageRoad {
 protected:
  void SetUp() override {
    StageRoad::SetUp();
    if (HasFatalFailure()) return;
    // uninstall removes the program it runs from and the completion file of
    // its name: a copy under a name of its own, with its data directory.
    move_to_program_copy();
    first_copy_ = program_;
    own_api_port_ = testing::free_port();
    std::filesystem::create_directories(own_folder());
    testing::write_text_file(
        stage_->home() / "own.yaml",
        fmt::format("mixed-port: {}\nexternal-controller: 127.0.0.1:{}\nsecret: {}\n",
                    testing::free_port(), own_api_port_, kOwnSecret));
    // A fresh store names mihomo's usual ports, which another run on the
    // machine may hold: the second copy's store names free ones, and holds
    // nothing else.
    cli::CliConfig second_copy;
    second_copy.port = testing::free_port();
    second_copy.api_port = testing::free_port();
    ASSERT_TRUE(second_copy.save(stage_->home() / ("." + std::string(kSecondCopyName))));
    if (::geteuid() == 0) {
      const std::string why = hand_stage_to_foreign_account();
      if (!why.empty()) std::cerr << "runs as root: " << why << "\n";
    }
  }

  std::filesystem::path data_dir() const { return copy_data_dir(); }
  std::filesystem::path own_folder() const { return stage_->home() / "own-mihomo"; }

  // `argv` started as the road's account (launcher_), its output dropped.
  std::optional<process::Child> spawn_as_account(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), launcher_.begin(), launcher_.end());
    auto child = process::spawn(argv, {.stdin_mode = process::Stdio::null(),
                                       .stdout_mode = process::Stdio::null(),
                                       .stderr_mode = process::Stdio::null(),
                                       .session = process::Session::New});
    if (!child) {
      ADD_FAILURE() << argv.front() << ": " << child.error().message();
      return std::nullopt;
    }
    return std::move(*child);
  }

  // The user's mihomo runs and answers on its control port.
  bool own_serves() {
    if (!own_) return false;
    const auto ended = own_->try_wait();
    if (!ended || ended->has_value()) return false;
    const auto version = testing::api_request(own_api_port_, "GET", "/version", kOwnSecret);
    return version && version->status == 200;
  }

  // The stage's page through the first copy's connected engine.
  bool first_copy_carries_traffic() const {
    const std::uint16_t port = cli::CliConfig::load(data_dir()).port;
    const auto page =
        testing::proxied_get(stage_->page_url(), fmt::format("http://127.0.0.1:{}", port));
    return page && page->status == 200 && page->body == DemoStage::kPageText;
  }

  // Chooses `label` and waits for `done` (not `failed`).
  void run_step(std::string_view label, std::string_view done, std::string_view failed) {
    ASSERT_TRUE(session_->choose(label, kOwnRoadWait)) << session_->screen();
    ASSERT_EQ(session_->wait_for_any({done, failed}, kOwnRoadWait), 0u) << session_->screen();
  }

  // `PROGRAM uninstall` as the road's account, answering nothing (the data
  // directory stays); the program's copy is that account's to remove.
  process::Output uninstall() {
    if (!launcher_.empty()) {
      for (const std::filesystem::path& path : {program_.parent_path(), program_}) {
        EXPECT_EQ(::chown(path.c_str(), testing::kForeignUid, testing::kForeignUid), 0) << path;
      }
    }
    std::vector<std::string> argv = launcher_;
    argv.insert(argv.end(), {program_.string(), "uninstall"});
    auto ran = process::run(
        argv, {.stdin_mode = process::Stdio::null(), .env_set = stage_->program_env()},
        kOwnUninstallLimit);
    if (!ran) {
      ADD_FAILURE() << "uninstall: " << ran.error().message();
      return {.status = process::ExitStatus::from_wait_status(0xff00)};
    }
    return std::move(*ran);
  }

  std::filesystem::path first_copy_;
  std::uint16_t own_api_port_ = 0;
  std::optional<process::Child> own_;  // killed and reaped when the test ends
  // Run as root, the program acts for nobody else.
  testing::EnvGuard no_sudo_uid_{"SUDO_UID", std::nullopt};
  testing::EnvGuard no_sudo_user_{"SUDO_USER", std::nullopt};
};

TEST_F(OwnMihomo, LivesThroughEveryStartAndStopAndASecondCopyLeavesTheFirstConnected) {
  own_ = spawn_as_account({stage_->engine_path().string(), "-f",
                           (stage_->home() / "own.yaml").string(), "-d", own_folder().string()});
  ASSERT_TRUE(testing::eventually([&] { return own_serves(); }, testing::kWaitLimit));
  auto stale = spawn_as_account(testing::stand_in_arguments(data_dir() / "mihomo"));
  ASSERT_TRUE(stale);
  ASSERT_TRUE(testing::program_started(stale->pid()));

  start();
  ASSERT_NO_FATAL_FAILURE(log_in_and_measure(kOwnRoadWait));
  const auto stale_end = stale->wait_for(testing::kWaitLimit);
  EXPECT_TRUE(stale_end && stale_end->has_value()) << "the stale engine of the folder runs on";
  EXPECT_TRUE(own_serves()) << "after login and 测速";
  ASSERT_NO_FATAL_FAILURE(run_step("停止后台引擎", "  ✅ 后台引擎已停止", "引擎进程仍在运行"));
  EXPECT_TRUE(own_serves()) << "after 停止后台引擎";

  for (std::string_view label :
       {"连接代理", "否 (系统代理模式)", "规则模式", "自动选择 (测速选最快)"}) {
    ASSERT_TRUE(session_->choose(label, kOwnRoadWait)) << session_->screen();
  }
  ASSERT_TRUE(session_->wait_for_text("可管理连接", kOwnRoadWait)) << session_->screen();
  const auto connected = session_->wait_exit(kOwnRoadWait);
  ASSERT_TRUE(connected && connected->success()) << session_->screen();
  EXPECT_TRUE(own_serves()) << "after connect";
  ASSERT_TRUE(first_copy_carries_traffic());

  install_program_copy(kSecondCopyName);
  start();
  type_login();
  ASSERT_TRUE(session_->wait_for_text("  排名:", kOwnRoadWait)) << session_->screen();
  ASSERT_NO_FATAL_FAILURE(quit("退出"));
  EXPECT_TRUE(first_copy_carries_traffic()) << "after the second copy's login";
  EXPECT_TRUE(own_serves()) << "after the second copy's login";

  program_ = first_copy_;
  start();
  ASSERT_NO_FATAL_FAILURE(run_step("断开连接", "  ✅ 已断开", "断开失败"));
  EXPECT_TRUE(own_serves()) << "after 断开连接";
  ASSERT_NO_FATAL_FAILURE(run_step("退出登录", "  ✅ 已退出登录", "引擎进程仍在运行"));
  ASSERT_NO_FATAL_FAILURE(quit("退出"));
  EXPECT_TRUE(own_serves()) << "after 退出登录";

  const process::Output uninstalled = uninstall();
  EXPECT_TRUE(uninstalled.status.success()) << uninstalled.out << uninstalled.err;
  EXPECT_TRUE(own_serves()) << "after uninstall";
}

}  // namespace
}  // namespace quelt::demo
