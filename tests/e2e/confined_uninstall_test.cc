// The account's engine of its home, left running by a connect, ended by the
// account's `uninstall` where the machine confines what a program sees or
// may call:
// - under a seccomp filter that refuses pidfd_open(2) and
//   pidfd_send_signal(2) with EPERM (older container runtimes' default
//   profiles answer so for calls they do not know): the signal goes
//   through kill(2) instead;
// - as an account in 1,200 supplementary groups (directory services make
//   such accounts), whose processes' status files run past 8 KiB: the
//   account's processes are still its own.
// "  ✅ 引擎已停止", and nothing of the home runs afterwards.
//
// `uninstall` removes the program file it runs from, so these roads run a
// copy of the program under a name of its own (its data directory is named
// after it).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "cli/engine/launch_paths.h"
#include "e2e/process_sweep.h"
#include "e2e/stage_road.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/foreign_account.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kConfinedRoadWait{120};
constexpr std::chrono::seconds kConfinedUninstallLimit{60};
// The launcher's exit code where the kernel takes no seccomp filter.
constexpr int kRefusingLauncherNoFilter = 125;
constexpr gid_t kFirstOfManyGroups = 100000;
constexpr std::size_t kManyGroups = 1200;

class ConfinedUninstall : public StageRoad {
 protected:
  void SetUp() override {
    StageRoad::SetUp();
    if (HasFatalFailure()) return;
    move_to_program_copy();
  }

  // Logs in and connects; the program ends, its engine keeps running.
  void connect_and_leave_the_engine() {
    start();
    type_login();
    ASSERT_TRUE(session_->wait_for_text("> 连接代理", kConfinedRoadWait)) << session_->screen();
    ASSERT_NO_FATAL_FAILURE(connect_and_leave(kConfinedRoadWait));
    ASSERT_FALSE(stage_->running_processes().empty()) << "the connected engine";
  }

  // `PROGRAM uninstall` behind `launcher`, answering nothing (the data
  // directory stays): "  ✅ 引擎已停止", and then nothing of the home runs.
  void expect_uninstall_ends_the_engine(std::vector<std::string> launcher) {
    launcher.insert(launcher.end(), {program_.string(), "uninstall"});
    auto ran = process::run(
        launcher, {.stdin_mode = process::Stdio::null(), .env_set = stage_->program_env()},
        kConfinedUninstallLimit);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->status.code(), 0) << ran->out << ran->err;
    EXPECT_NE(ran->out.find("  ✅ 引擎已停止\n"), std::string::npos) << ran->out << ran->err;
    const bool nothing_left =
        testing::eventually([&] { return stage_->running_processes().empty(); }, kConfinedRoadWait);
    std::vector<std::string> left;
    for (const pid_t pid : stage_->running_processes()) left.push_back(describe_process(pid));
    EXPECT_TRUE(nothing_left) << "still running: " << ::testing::PrintToString(left);
  }

  // The program acts for the account it runs as, not for one it was
  // started from through sudo.
  testing::EnvGuard no_sudo_uid_{"SUDO_UID", std::nullopt};
  testing::EnvGuard no_sudo_user_{"SUDO_USER", std::nullopt};
};

TEST_F(ConfinedUninstall, WherePidfdsAreRefusedTheAccountsEngineIsEnded) {
  const std::string launcher = PIDFD_REFUSING_LAUNCHER;
  const auto filtered = process::run(
      {launcher, "/bin/true"}, {.stdin_mode = process::Stdio::null()}, kConfinedUninstallLimit);
  ASSERT_TRUE(filtered) << filtered.error().message();
  if (filtered->status.code() == kRefusingLauncherNoFilter) {
    GTEST_SKIP() << "this kernel takes no seccomp filter: " << filtered->err;
  }
  ASSERT_TRUE(filtered->status.success()) << filtered->err;

  ASSERT_NO_FATAL_FAILURE(connect_and_leave_the_engine());
  expect_uninstall_ends_the_engine({launcher});
}

TEST_F(ConfinedUninstall, AnAccountInManyGroupsHasItsEngineEnded) {
  const std::string why_not = hand_stage_to_foreign_account();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  std::vector<gid_t> groups(kManyGroups);
  std::iota(groups.begin(), groups.end(), kFirstOfManyGroups);
  launcher_ = testing::foreign_account_command({}, groups).value();
  // The account's copy of the program, for uninstall to remove.
  for (const std::filesystem::path& path :
       {program_.parent_path(), program_, program_.parent_path() / cli::kProgramLibraryName}) {
    ASSERT_EQ(::chown(path.c_str(), testing::kForeignUid, testing::kForeignUid), 0) << path;
  }

  ASSERT_NO_FATAL_FAILURE(connect_and_leave_the_engine());
  expect_uninstall_ends_the_engine(launcher_);
}

}  // namespace
}  // namespace quelt::demo
