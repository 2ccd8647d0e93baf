#include "engine/root_engine_record.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/program_started.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::TempDir;

TEST(RootLaunchRecord, IsOneLineOfPidAndStartTicks) {
  const RootEngineLaunch launch{.pid = 4242, .start_ticks = 987654};
  EXPECT_EQ(root_launch_record_text(launch), "4242 987654\n");
  EXPECT_EQ(parse_root_launch_record("4242 987654\n"), launch);
  for (std::string_view text :
       {"4242 987654", "4242\n", " 4242 987654\n", "4242 98x\n", "1 987654\n", "-5 987654\n",
        "2147483648 1\n", "4242  1\n", "04242 1\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_root_launch_record(text), std::nullopt);
  }
}

TEST(RootLaunchRecord, IsWrittenReadAndRemovedOnlyForItsOwnLaunch) {
  TempDir dir;
  const RootEngineLaunch launch{.pid = 4242, .start_ticks = 7};
  ASSERT_TRUE(write_root_launch_record(dir.path(), launch));
  EXPECT_EQ(testing::read_text_file(dir / "mihomo-root.launch"), "4242 7\n");
  EXPECT_EQ(read_root_launch_record(dir.path()), launch);

  remove_root_launch_record(dir.path(), RootEngineLaunch{.pid = 4242, .start_ticks = 8});
  EXPECT_EQ(read_root_launch_record(dir.path()), launch);
  remove_root_launch_record(dir.path(), launch);
  EXPECT_FALSE(std::filesystem::exists(dir / "mihomo-root.launch"));

  // A planted link is no record.
  testing::write_text_file(dir / "elsewhere", "4242 7\n");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "mihomo-root.launch");
  EXPECT_EQ(read_root_launch_record(dir.path()), std::nullopt);
}

TEST(RootEngineRunning, OnlyTheRecordedLaunchOfTheBinaryCounts) {
  auto child = process::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(testing::program_started(child->pid()));
  const auto launch = observe_root_launch(child->pid());
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->pid, child->pid());

  struct Row {
    std::string name;
    RootEngineLaunch launch;
    std::filesystem::path binary;
    bool running;
  };
  const Row rows[] = {
      {"the launch, any binary", *launch, {}, true},
      {"the launch of its binary", *launch, "/bin/sleep", true},
      {"another binary at that PID", *launch, "/bin/cat", false},
      {"the PID reused: another start time",
       RootEngineLaunch{.pid = launch->pid, .start_ticks = launch->start_ticks + 1},
       {},
       false},
      {"a PID never signalled", RootEngineLaunch{.pid = 1, .start_ticks = 0}, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(root_engine_running(row.launch, row.binary), row.running);
  }

  // Ended but not reaped (a zombie, its /proc entry still there), then
  // reaped: gone either way. The wait is for the kernel to finish the kill.
  ASSERT_TRUE(child->kill(SIGKILL));
  for (int i = 0; i < 1000 && root_engine_running(*launch); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(root_engine_running(*launch));
  EXPECT_TRUE(process_start_ticks(child->pid()));
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(root_engine_running(*launch));
  EXPECT_EQ(observe_root_launch(child->pid()), std::nullopt);
}

}  // namespace
}  // namespace quelt::engine
