#include "e2e/process_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "platform/process.h"
#include "support/eventually.h"
#include "support/process_files.h"
#include "support/temp_dir.h"

namespace quelt::demo {
namespace {

// A sleeper whose program has started: spawn returns while the child's
// exec may still be setting up its arguments and environment.
process::Child start_sleeper(const std::string& home) {
  process::SpawnOptions options;
  options.env_set = {{"HOME", home}};
  auto child = process::spawn({"sleep", "30"}, options);
  EXPECT_TRUE(child.has_value());
  EXPECT_TRUE(
      testing::eventually([&] { return testing::first_argument(child->pid()) == "sleep"; }));
  return std::move(*child);
}

TEST(ProcessSweep, EndsOnlyTheProcessesOfTheRun) {
  testing::TempDir ours;
  testing::TempDir theirs;
  process::Child mine = start_sleeper(ours.path().string());
  process::Child foreign = start_sleeper(theirs.path().string());
  const std::string marker = "HOME=" + ours.path().string();

  EXPECT_EQ(processes_with_environment_entry(marker), std::vector<pid_t>{mine.pid()});
  // A longer value with the marker as its prefix is another run's.
  EXPECT_TRUE(processes_with_environment_entry(marker.substr(0, marker.size() - 1)).empty());

  EXPECT_EQ(end_processes_with_environment_entry(marker), std::vector<pid_t>{mine.pid()});
  auto ended = mine.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_EQ((*ended)->signal(), SIGTERM);
  auto still = foreign.try_wait();
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());
  EXPECT_TRUE(end_processes_with_environment_entry(marker).empty());
}

}  // namespace
}  // namespace quelt::demo
