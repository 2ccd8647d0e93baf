#include "engine/launched_processes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <vector>

#include "platform/process.h"
#include "support/engine_stand_in.h"
#include "support/foreign_account.h"
#include "support/private_mount.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

// Only a hang reaches it.
constexpr std::chrono::seconds kHangLimit{60};

TEST(ProcessesLaunchedFor, FindsTheFoldersProcessesOfTheAccountsAskedForOnly) {
  testing::TempDir dir;
  testing::EngineStandIn ours(dir / "mihomo");
  testing::EngineStandIn another_folder(dir / "other" / "mihomo");
  ASSERT_TRUE(ours.started() && another_folder.started());
  const std::uint32_t me = process::real_uid();
  const auto launch = observe_root_launch(ours.pid());
  ASSERT_TRUE(launch);

  const std::uint32_t mine[] = {me};
  const std::vector<LaunchedProcess> expected = {{.launch = *launch, .uid = me}};
  EXPECT_EQ(processes_launched_for(dir / "mihomo", mine), expected);
  const std::uint32_t someone_else[] = {me + 1};
  EXPECT_EQ(processes_launched_for(dir / "mihomo", someone_else), std::vector<LaunchedProcess>{});

  if (::geteuid() != 0) GTEST_SKIP() << "another account's process needs root";
  testing::ForeignProcess theirs(testing::stand_in_arguments(dir / "mihomo"));
  ASSERT_TRUE(theirs.available());
  EXPECT_EQ(processes_launched_for(dir / "mihomo", mine), expected);
  const std::uint32_t both[] = {me, testing::kForeignUid};
  const auto found = processes_launched_for(dir / "mihomo", both);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 2u);
}

// A file system whose look-ups never answer (a FUSE daemon that hangs, a
// hard NFS mount that lost its server) holds no scan: the folder another
// account's process names there is never looked up (nor that of a
// set-user-ID program it started, which root owns), nor one of the
// account's own that ends in another name or is spelled through /proc.
TEST(ProcessesLaunchedFor, NeverLooksUpAFolderThatCannotBeTheEngines) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's process needs root";
  testing::TempDir dir;
  const std::filesystem::path stuck = dir / "unanswered";
  std::filesystem::create_directory(stuck);
  std::optional<testing::UnansweredFuse> unanswered(std::in_place, stuck);
  if (!unanswered->failure().empty()) GTEST_SKIP() << unanswered->failure();
  // A set-user-ID shell of root's, kept so (-p) while it waits.
  const std::filesystem::path set_user_id = dir / "set-user-id-sh";
  std::filesystem::copy_file("/bin/sh", set_user_id);
  ASSERT_EQ(::chmod(set_user_id.c_str(), S_ISUID | 0755), 0);
  testing::open_to_other_accounts(dir.path());
  testing::EngineStandIn ours(dir / "mihomo");
  testing::ForeignProcess theirs(
      {"/bin/sh", "-c", "kill -STOP $$", "sh", "-d", (stuck / "theirs" / "mihomo").string()},
      testing::kSecondForeignUid);
  testing::ForeignProcess their_set_user_id(
      {set_user_id.string(), "-p", "-c", "kill -STOP $$", "sh", "-d",
       (stuck / "set-user-id" / "mihomo").string()},
      testing::kSecondForeignUid);
  testing::EngineStandIn another_name(stuck / "mine" / "other");
  testing::EngineStandIn through_proc("/proc/self/root" + (stuck / "mine" / "mihomo").string());
  ASSERT_TRUE(ours.started() && theirs.available() && their_set_user_id.available() &&
              another_name.started() && through_proc.started());

  const std::uint32_t mine[] = {process::real_uid()};
  auto scan =
      std::async(std::launch::async, [&] { return processes_launched_for(dir / "mihomo", mine); });
  if (scan.wait_for(kHangLimit) != std::future_status::ready) {
    unanswered.reset();  // gives the waiting look-up an error
    ADD_FAILURE() << "the scan waited on a look-up below the unanswered mount";
  }
  const auto found = scan.get();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().launch.pid, ours.pid());
  struct stat owner {};
  ASSERT_EQ(::stat(fmt::format("/proc/{}", their_set_user_id.pid()).c_str(), &owner), 0);
  if (owner.st_uid != 0) GTEST_SKIP() << "set-user-ID programs do not run from " << dir.path();
}

// Without a process table to list, finding none would claim that none runs.
TEST(ProcessesLaunchedFor, NoneWhenProcCannotBeListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "replacing /proc needs root";
  testing::TempDir dir;
  const testing::ReplacedProc unlistable(testing::ProcView::Unlistable);
  if (!unlistable.failure().empty()) GTEST_SKIP() << unlistable.failure();
  const std::uint32_t any[] = {0, testing::kForeignUid};
  const auto listed = testing::as_foreign_account(
      [&] { return processes_launched_for(dir / "mihomo", any).has_value() ? 1 : 0; });
  EXPECT_EQ(listed, 0);
}

}  // namespace
}  // namespace quelt::engine
