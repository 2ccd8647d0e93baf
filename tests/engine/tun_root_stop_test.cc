#include "engine/tun_root_stop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "platform/process.h"
#include "support/engine_stand_in.h"
#include "support/foreign_account.h"
#include "support/recording_script.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

class TunRootStopTest : public ::testing::Test {
 protected:
  TunRootStopTest() {
    EngineContext& context = test_context_.context();
    context.timings.root_stop_poll = std::chrono::milliseconds(20);
    context.timings.root_stop_limit = kGoneBound;
    context.tools.sudo = sudo_.path();
    context.tools.kill = *process::find_in_path("kill", kSystemToolDirs);
    context.tun.effective_uid = [] { return 1000u; };
  }

  // An engine that ends on its signal ends the wait; the limit then only
  // bounds a hang. The test of an engine that ignores it passes a short one.
  static constexpr std::chrono::milliseconds kGoneBound = std::chrono::seconds(30);

  TunRootStop request(RootEngineLaunch launch, std::chrono::milliseconds limit = kGoneBound) const {
    return TunRootStop{.engine = "mihomo",
                       .stop_file = dir_ / "mihomo.stop",
                       .launch = launch,
                       .engine_dir = dir_.path(),
                       .limit = limit};
  }

  // The launch of `pid` as its record holds it.
  RootEngineLaunch launch_of(pid_t pid) {
    const auto launch = observe_root_launch(pid);
    EXPECT_TRUE(launch);
    return launch.value_or(RootEngineLaunch{});
  }

  std::string kill_run(pid_t pid) {
    return fmt::format("-n {} -TERM {}", test_context_.context().tools.kill.string(), pid);
  }

  testing::TempDir dir_;
  // Drops "-n" and runs the rest, as root would.
  testing::RecordingScript sudo_{dir_.path(), "sudo", "shift; exec \"$@\""};
  testing_support::EngineTestContext test_context_;
};

TEST_F(TunRootStopTest, PidOutsideTheSignalableRangeIsGoneWithoutAnyKill) {
  for (std::int64_t pid : {0LL, 1LL, -1LL, 2147483648LL}) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(
        stop_tun_root_process(test_context_.context(), request({.pid = pid, .start_ticks = 1})));
  }
  EXPECT_TRUE(sudo_.runs().empty());
  EXPECT_EQ(testing::read_text_file(dir_ / "mihomo.stop"), "stop");
}

TEST_F(TunRootStopTest, EngineEndingOnSigtermIsSeenGone) {
  testing::EngineStandIn engine(dir_.path());
  ASSERT_TRUE(engine.started());
  EXPECT_TRUE(stop_tun_root_process(test_context_.context(), request(launch_of(engine.pid()))));
  EXPECT_EQ(sudo_.runs(), std::vector<std::string>{kill_run(engine.pid())});
}

TEST_F(TunRootStopTest, EngineIgnoringSigtermIsReportedAfterTheLimit) {
  testing::EngineStandIn engine(dir_.path(), {.ignores_term = true});
  ASSERT_TRUE(engine.started());
  EXPECT_FALSE(stop_tun_root_process(
      test_context_.context(), request(launch_of(engine.pid()), std::chrono::milliseconds(300))));
  EXPECT_EQ(sudo_.runs(), std::vector<std::string>{kill_run(engine.pid())});
}

TEST_F(TunRootStopTest, APidNoLongerTheRecordedEngineIsNeverSignalled) {
  testing::EngineStandIn engine(dir_.path());
  ASSERT_TRUE(engine.started());
  testing::EngineStandIn elsewhere(dir_ / "other");
  ASSERT_TRUE(elsewhere.started());
  const RootEngineLaunch launch = launch_of(engine.pid());
  struct Row {
    std::string name;
    RootEngineLaunch launch;
  };
  const Row rows[] = {
      {"the PID reused: another start time",
       {.pid = launch.pid, .start_ticks = launch.start_ticks + 1}},
      {"a process launched for another folder", launch_of(elsewhere.pid())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Our engine is gone: the stop is done, and the new owner untouched.
    EXPECT_TRUE(stop_tun_root_process(test_context_.context(), request(row.launch)));
  }
  EXPECT_TRUE(sudo_.runs().empty());
  EXPECT_TRUE(engine.running());
  EXPECT_TRUE(elsewhere.running());
}

TEST_F(TunRootStopTest, StopFileIsNeverWrittenThroughASymlink) {
  testing::write_text_file(dir_ / "target", "keep");
  std::filesystem::create_symlink(dir_ / "target", dir_ / "mihomo.stop");
  EXPECT_TRUE(stop_tun_root_process(test_context_.context(), request({})));
  EXPECT_EQ(testing::read_text_file(dir_ / "target"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "mihomo.stop"));
  EXPECT_EQ(testing::read_text_file(dir_ / "mihomo.stop"), "stop");
}

// The start's look at an earlier launch's root record goes through the one
// judgement: a root engine launched for this folder is stopped and its
// record removed; a record naming another account's process (launched for
// the same folder, run from the same file) is stale, removed, and nothing
// is signalled.
TEST_F(TunRootStopTest, TheRecordedEngineOfAnEarlierStartIsStoppedOnlyWhileTheRecordIsOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root engine and another account's process need root";
  const auto record = dir_ / "mihomo-root.launch";
  // No record: nothing to do.
  EXPECT_TRUE(stop_recorded_root_engine(test_context_.context(), dir_.path()));
  EXPECT_TRUE(sudo_.runs().empty());

  testing::ForeignProcess foreign(testing::stand_in_arguments(dir_.path()));
  ASSERT_TRUE(foreign.available());
  ASSERT_TRUE(write_root_launch_record(dir_.path(), launch_of(foreign.pid())));
  EXPECT_TRUE(stop_recorded_root_engine(test_context_.context(), dir_.path()));
  EXPECT_TRUE(sudo_.runs().empty());
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_TRUE(foreign.running());

  testing::EngineStandIn engine(dir_.path());
  ASSERT_TRUE(engine.started());
  ASSERT_TRUE(write_root_launch_record(dir_.path(), launch_of(engine.pid())));
  EXPECT_TRUE(stop_recorded_root_engine(test_context_.context(), dir_.path()));
  EXPECT_EQ(sudo_.runs(), std::vector<std::string>{kill_run(engine.pid())});
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_EQ(testing::read_text_file(dir_ / "mihomo.stop"), "stop");
}

}  // namespace
}  // namespace quelt::engine
