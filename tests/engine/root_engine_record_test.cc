#include "engine/root_engine_record.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "support/engine_stand_in.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::TempDir;

TEST(RootLaunchRecord, IsOneLineOfPidAndStartTicks) {
  const RootEngineLaunch launch{.pid = 4242, .start_ticks = 987654};
  // The record is the PID, one space, the ticks and a newline.
  EXPECT_EQ(root_launch_record_text(launch), "4242 987654\n");
  EXPECT_EQ(parse_root_launch_record("4242 987654\n"), launch);
  // Rejected in turn: no newline, no ticks, a leading space, non-digit ticks, PID 1, a negative
  // PID, a PID past 2147483647, a double space, and a leading zero.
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

  // A launch with other ticks removes nothing; only the exact recorded launch is removed.
  remove_root_launch_record(dir.path(), RootEngineLaunch{.pid = 4242, .start_ticks = 8});
  EXPECT_EQ(read_root_launch_record(dir.path()), launch);
  remove_root_launch_record(dir.path(), launch);
  EXPECT_FALSE(std::filesystem::exists(dir / "mihomo-root.launch"));

  // A planted link is no record.
  testing::write_text_file(dir / "elsewhere", "4242 7\n");
  // The target holds a valid line, yet a symlink at the record's name still reads as no record.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "mihomo-root.launch");
  EXPECT_EQ(read_root_launch_record(dir.path()), std::nullopt);
}

TEST(LaunchedEngineRuns, OnlyTheRecordedLaunchForTheEngineFolderCounts) {
  TempDir dir;
  testing::EngineStandIn engine(dir / "mihomo");
  ASSERT_TRUE(engine.started());
  // Reads the live process's start ticks, which pair with its PID.
  const auto launch = observe_root_launch(engine.pid());
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->pid, engine.pid());

  struct Row {
    std::string name;
    RootEngineLaunch launch;
    std::filesystem::path engine_dir;
    bool running;
  };
  // A folder written with extra empty parts still matches. Another folder, no folder, the same PID
  // with other ticks, or PID 1 do not match.
  const Row rows[] = {
      {"the launch", *launch, dir / "mihomo", true},
      {"the launch, the folder written another way", *launch, dir.path() / "" / "mihomo" / "",
       true},
      {"the launch of another folder", *launch, dir / "xray", false},
      {"no folder", *launch, {}, false},
      {"the PID reused: another start time",
       RootEngineLaunch{.pid = launch->pid, .start_ticks = launch->start_ticks + 1}, dir / "mihomo",
       false},
      {"a PID never signalled", RootEngineLaunch{.pid = 1, .start_ticks = 0}, dir / "mihomo",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(launched_engine_runs(row.launch, row.engine_dir), row.running);
  }

  // Ended but not reaped (a zombie, its /proc entry still there), then
  // reaped: gone either way.
  ASSERT_EQ(::kill(engine.pid(), SIGKILL), 0);
  // After SIGKILL the process stays a zombie until reaped; the check must turn false even then,
  // and it is polled because death is not instant.
  EXPECT_TRUE(testing::eventually([&] { return !launched_engine_runs(*launch, dir / "mihomo"); }));
  // The zombie's start ticks are still readable, so the false result above does not rest on the
  // ticks alone.
  EXPECT_TRUE(process_start_ticks(engine.pid()));
  ASSERT_TRUE(engine.wait_exit());
  EXPECT_FALSE(launched_engine_runs(*launch, dir / "mihomo"));
  // Once reaped, there is no launch left to observe.
  EXPECT_EQ(observe_root_launch(engine.pid()), std::nullopt);
}

}  // namespace
}  // namespace quelt::engine
