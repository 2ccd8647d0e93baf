#include "engine/launched_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/process.h"
#include "support/engine_stand_in.h"
#include "support/foreign_account.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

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
  EXPECT_TRUE(processes_launched_for(dir / "mihomo", someone_else).empty());

  if (::geteuid() != 0) GTEST_SKIP() << "another account's process needs root";
  testing::ForeignProcess theirs(testing::stand_in_arguments(dir / "mihomo"));
  ASSERT_TRUE(theirs.available());
  EXPECT_EQ(processes_launched_for(dir / "mihomo", mine), expected);
  const std::uint32_t both[] = {me, testing::kForeignUid};
  EXPECT_EQ(processes_launched_for(dir / "mihomo", both).size(), 2u);
}

}  // namespace
}  // namespace quelt::engine
