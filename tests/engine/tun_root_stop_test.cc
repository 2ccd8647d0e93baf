#include "engine/tun_root_stop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "platform/process.h"
#include "support/program_started.h"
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

  TunRootStop request(RootEngineLaunch launch, std::filesystem::path binary,
                      std::chrono::milliseconds limit = kGoneBound) const {
    return TunRootStop{.engine = "mihomo",
                       .stop_file = dir_ / "mihomo.stop",
                       .launch = launch,
                       .binary = std::move(binary),
                       .limit = limit};
  }

  // A stand-in root engine and its launch as recorded.
  RootEngineLaunch launch_of(const process::Child& child) {
    EXPECT_TRUE(testing::program_started(child.pid()));
    const auto launch = observe_root_launch(child.pid());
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
    EXPECT_TRUE(stop_tun_root_process(test_context_.context(),
                                      request({.pid = pid, .start_ticks = 1}, "/bin/sleep")));
  }
  EXPECT_TRUE(sudo_.runs().empty());
  EXPECT_EQ(testing::read_text_file(dir_ / "mihomo.stop"), "stop");
}

TEST_F(TunRootStopTest, EngineEndingOnSigtermIsSeenGone) {
  auto child = process::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(
      stop_tun_root_process(test_context_.context(), request(launch_of(*child), "/bin/sleep")));
  EXPECT_EQ(sudo_.runs(), std::vector<std::string>{kill_run(child->pid())});
}

TEST_F(TunRootStopTest, EngineIgnoringSigtermIsReportedAfterTheLimit) {
  auto child = process::spawn({"/bin/sh", "-c", "trap '' TERM; echo ignoring; while :; do sleep 1; done"},
                              {.stdout_mode = process::Stdio::pipe()});
  ASSERT_TRUE(child.has_value());
  // A TERM before the shell has set its trap would end it.
  auto out = child->take_stdout();
  ASSERT_TRUE(out);
  const auto line = out->read_line();
  ASSERT_TRUE(line && *line == "ignoring\n");
  EXPECT_FALSE(
      stop_tun_root_process(test_context_.context(),
                            request(launch_of(*child), "/bin/sh", std::chrono::milliseconds(300))));
  EXPECT_EQ(sudo_.runs(), std::vector<std::string>{kill_run(child->pid())});
  (void)child->kill(SIGKILL);
}

TEST_F(TunRootStopTest, APidNoLongerTheRecordedEngineIsNeverSignalled) {
  auto child = process::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(child.has_value());
  const RootEngineLaunch launch = launch_of(*child);
  struct Row {
    std::string name;
    RootEngineLaunch launch;
    std::filesystem::path binary;
  };
  const Row rows[] = {
      {"the PID reused: another start time",
       {.pid = launch.pid, .start_ticks = launch.start_ticks + 1},
       "/bin/sleep"},
      {"another program at the PID", launch, dir_ / "mihomo"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Our engine is gone: the stop is done, and the new owner untouched.
    EXPECT_TRUE(stop_tun_root_process(test_context_.context(), request(row.launch, row.binary)));
  }
  EXPECT_TRUE(sudo_.runs().empty());
  EXPECT_FALSE(child->try_wait().value().has_value());
}

TEST_F(TunRootStopTest, StopFileIsNeverWrittenThroughASymlink) {
  testing::write_text_file(dir_ / "target", "keep");
  std::filesystem::create_symlink(dir_ / "target", dir_ / "mihomo.stop");
  EXPECT_TRUE(stop_tun_root_process(test_context_.context(), request({}, "/bin/sleep")));
  EXPECT_EQ(testing::read_text_file(dir_ / "target"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "mihomo.stop"));
  EXPECT_EQ(testing::read_text_file(dir_ / "mihomo.stop"), "stop");
}

TEST_F(TunRootStopTest, TheRecordedEngineOfAnEarlierStartIsStoppedAndForgotten) {
  // No record: nothing to do.
  EXPECT_TRUE(stop_recorded_root_engine(test_context_.context(), dir_.path(), "/bin/sleep"));
  EXPECT_TRUE(sudo_.runs().empty());

  auto child = process::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(write_root_launch_record(dir_.path(), launch_of(*child)));
  EXPECT_TRUE(stop_recorded_root_engine(test_context_.context(), dir_.path(), "/bin/sleep"));
  EXPECT_EQ(sudo_.runs(), std::vector<std::string>{kill_run(child->pid())});
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mihomo-root.launch"));
  EXPECT_EQ(testing::read_text_file(dir_ / "mihomo.stop"), "stop");
}

}  // namespace
}  // namespace quelt::engine
