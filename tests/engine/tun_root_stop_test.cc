#include "engine/tun_root_stop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "platform/process.h"
#include "support/recording_script.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

class TunRootStopTest : public ::testing::Test {
 protected:
  TunRootStopTest() {
    EngineContext& context = test_context_.context();
    context.timings.root_stop_poll = std::chrono::milliseconds(20);
    context.tools.sudo = sudo_.path();
    context.tools.kill = *process::find_in_path("kill", kSystemToolDirs);
  }

  TunRootStop request(std::int64_t pid, std::filesystem::path binary) const {
    return TunRootStop{.engine = "mihomo",
                       .stop_file = dir_ / "mihomo.stop",
                       .pid = pid,
                       .binary = std::move(binary),
                       .limit = std::chrono::milliseconds(300)};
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
    EXPECT_TRUE(stop_tun_root_process(test_context_.context(), request(pid, "/bin/sleep")));
  }
  EXPECT_TRUE(sudo_.runs().empty());
  EXPECT_EQ(testing::read_text_file(dir_ / "mihomo.stop"), "stop");
}

TEST_F(TunRootStopTest, EngineEndingOnSigtermIsSeenGone) {
  auto child = process::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(stop_tun_root_process(test_context_.context(), request(child->pid(), "/bin/sleep")));
  EXPECT_EQ(sudo_.runs(), std::vector<std::string>{kill_run(child->pid())});
}

TEST_F(TunRootStopTest, EngineIgnoringSigtermIsReportedAfterTheLimit) {
  auto child = process::spawn({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"});
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(stop_tun_root_process(test_context_.context(), request(child->pid(), "/bin/sh")));
  EXPECT_EQ(sudo_.runs(), std::vector<std::string>{kill_run(child->pid())});
  (void)child->kill(SIGKILL);
}

TEST_F(TunRootStopTest, ReusedPidRunningAnotherProgramIsNeverKilled) {
  auto child = process::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(
      stop_tun_root_process(test_context_.context(), request(child->pid(), dir_ / "mihomo")));
  EXPECT_TRUE(sudo_.runs().empty());
  EXPECT_FALSE(child->try_wait().value().has_value());
}

TEST_F(TunRootStopTest, StopFileIsNeverWrittenThroughASymlink) {
  testing::write_text_file(dir_ / "target", "keep");
  std::filesystem::create_symlink(dir_ / "target", dir_ / "mihomo.stop");
  EXPECT_TRUE(stop_tun_root_process(test_context_.context(), request(0, "/bin/sleep")));
  EXPECT_EQ(testing::read_text_file(dir_ / "target"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "mihomo.stop"));
  EXPECT_EQ(testing::read_text_file(dir_ / "mihomo.stop"), "stop");
}

TEST(StopFileForPidFile, ReplacesOnlyTheFinalPidSuffixOfTheName) {
  struct Row {
    std::filesystem::path pid_file;
    std::filesystem::path stop_file;
  };
  const Row rows[] = {
      {"/d/mihomo.pid", "/d/mihomo.stop"},
      {"/x.pid/a.pid.pid", "/x.pid/a.pid.stop"},
      {"/d/engine", "/d/engine.stop"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pid_file);
    EXPECT_EQ(stop_file_for_pid_file(row.pid_file), row.stop_file);
  }
}

}  // namespace
}  // namespace quelt::engine
