// quelt-cli beside another account's process that names, as its "-d"
// folder, a path below a file system whose look-ups never answer (a FUSE
// daemon that hangs, a hard NFS mount that lost its server): login with its
// delay test, connect, 断开连接, connect again and uninstall each finish as
// they do without it, for no scan of the program ever looks at what another
// account's process names.
//
// Needs root (another account, a FUSE mount); skips elsewhere.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "e2e/stage_road.h"
#include "engine/engine_launch_record.h"
#include "engine/ownership/launch_record.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/foreign_account.h"
#include "support/private_mount.h"
#include "support/temp_dir.h"

namespace quelt::demo {
namespace {

// Only a hang reaches these.
constexpr std::chrono::seconds kUnansweredWait{60};

class UnansweredMount : public StageRoad {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "another account and a FUSE mount need root";
    StageRoad::SetUp();
    if (HasFatalFailure()) return;
    // uninstall removes the program it runs from: a copy of its own.
    std::filesystem::rename(stage_->data_dir(), data_dir());
    install_program_copy();
    std::filesystem::create_directory(mount_dir_ / "unanswered");
    unanswered_.emplace(mount_dir_ / "unanswered");
    if (!unanswered_->failure().empty()) GTEST_SKIP() << unanswered_->failure();
    // A folder of the engine folder's own name, as a launch names it.
    const std::string named = (mount_dir_ / "unanswered" / "theirs" / "mihomo").string();
    theirs_.emplace(
        std::vector<std::string>{"/bin/sh", "-c", "kill -STOP $$", "sh", "-d", named, "-d", named},
        testing::kSecondForeignUid);
    ASSERT_TRUE(theirs_->available());
  }

  std::filesystem::path data_dir() const {
    return stage_->home() / fmt::format(".{}", kProgramCopyName);
  }

  // Run as root, the program acts for nobody else.
  testing::EnvGuard no_sudo_uid_{"SUDO_UID", std::nullopt};
  testing::EnvGuard no_sudo_user_{"SUDO_USER", std::nullopt};
  // Outside the stage, which is removed with everything below it: the mount
  // goes first (members end in reverse order), then its directory.
  testing::TempDir mount_dir_;
  std::optional<testing::UnansweredFuse> unanswered_;
  std::optional<testing::ForeignProcess> theirs_;
};

TEST_F(UnansweredMount, EveryStartAndStopFinishesAsWithoutIt) {
  start();
  type_login();
  ASSERT_TRUE(session_->wait_for_text("> 连接代理", kUnansweredWait)) << session_->screen();
  ASSERT_NO_FATAL_FAILURE(connect_and_leave(kUnansweredWait));

  start();
  ASSERT_TRUE(session_->choose("断开连接", kUnansweredWait)) << session_->screen();
  EXPECT_EQ(session_->wait_for_any({"  ✅ 已断开", "断开失败"}, kUnansweredWait), 0u)
      << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("> 连接代理", kUnansweredWait)) << session_->screen();
  ASSERT_NO_FATAL_FAILURE(connect_and_leave(kUnansweredWait));
  const auto launch = engine::read_engine_launch_record(data_dir() / "mihomo");
  ASSERT_TRUE(launch.has_value());

  auto uninstalled = process::run(
      {program_.string(), "uninstall"},
      {.stdin_mode = process::Stdio::null(), .env_set = stage_->program_env()}, kUnansweredWait);
  ASSERT_TRUE(uninstalled) << uninstalled.error().message();
  EXPECT_EQ(uninstalled->status.code(), 0) << uninstalled->out << uninstalled->err;
  EXPECT_NE(uninstalled->out.find("  ✅ 引擎已停止\n"), std::string::npos) << uninstalled->out;
  EXPECT_FALSE(engine::process_still_runs_as(launch->process.pid, launch->process.start_ticks, -1))
      << "the engine runs on after: " << uninstalled->out;
  EXPECT_TRUE(theirs_->running()) << "another account's process was ended";
}

}  // namespace
}  // namespace quelt::demo
