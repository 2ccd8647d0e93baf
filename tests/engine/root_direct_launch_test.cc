#include "engine/root_direct_launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/detach_log.h"
#include "engine/engine_fixture.h"
#include "engine/engine_stop.h"
#include "engine/mihomo_engine.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/process_files.h"
#include "support/program_started.h"
#include "support/recording_script.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::EnvGuard;
using testing_support::EngineDirs;
using testing_support::EngineTestContext;

// A TUN start as root (effective user id 0 injected), with the device node
// in a temporary directory and recording fakes for modprobe and mknod.
class RootDirectLaunchTest : public ::testing::Test {
 protected:
  RootDirectLaunchTest() {
    EngineContext& context = env_.context();
    testing_support::use_fast_tun_timings(context.timings);
    // The injected lambda replaces the real effective-uid lookup, so the root path runs without
    // privileges.
    context.tun.effective_uid = [] { return 0u; };
    context.tun.device = tools_dir_ / "tun";
    context.tools.modprobe = modprobe_.path();
    context.tools.mknod = mknod_.path();
    // Writing one byte creates the device file, so the device is present and no repair should run.
    std::ofstream(context.tun.device).put('x');
    params_ = testing_support::start_params(dirs_);
    params_.tun = true;
  }

  // The child is stopped even when an assertion ended the test early.
  void TearDown() override { stop_engine_child(env_.context(), engine_.shared()); }

  std::expected<void, EngineError> start() { return engine_.start(env_.context(), params_); }
  EngineState state() { return engine_.shared()->lock()->state; }

  // Members are destroyed in reverse order, so this environment override outlives the engine and
  // the context that read it.
  EnvGuard tun_device_{"ENGINE_DOUBLE_TUN_DEVICE", "lo"};
  EngineTestContext env_;
  EngineDirs dirs_;
  testing::TempDir tools_dir_;
  // Both fakes exit 1, so a start that succeeds shows they were not needed.
  testing::RecordingScript modprobe_{tools_dir_.path(), "modprobe", "exit 1"};
  testing::RecordingScript mknod_{tools_dir_.path(), "mknod", "exit 1"};
  MihomoEngine engine_;
  EngineStartParams params_;
  testing::LogCapture logs_;
};

TEST_F(RootDirectLaunchTest, PresentDeviceRunsNoRepairAndTheEngineRuns) {
  EnvGuard enable("ENGINE_DOUBLE_TUN_ENABLE", "true");
  const auto started = start();
  ASSERT_TRUE(started.has_value()) << debug_text(started.error());
  // Neither fake ran, because the device file already exists.
  EXPECT_TRUE(modprobe_.runs().empty());
  EXPECT_TRUE(mknod_.runs().empty());
  auto locked = engine_.shared()->lock();
  EXPECT_EQ(locked->state, EngineState::running());
  EXPECT_TRUE(locked->child.has_value());
  // A direct root start keeps the engine as its child; no root_engine record is made.
  EXPECT_FALSE(locked->root_engine.has_value());
  // Only the prefix is matched, because the PID that follows varies from run to run.
  EXPECT_TRUE(logs_.contains("[mihomo] ✓ TUN(Linux root) 引擎运行中 PID="));
}

TEST_F(RootDirectLaunchTest, EngineExitingAtOnceIsAProcessDeathWithoutRetry) {
  EnvGuard exit_code("ENGINE_DOUBLE_EXIT_CODE", "1");
  // The life check ends at the engine's exit: however slowly a loaded
  // machine lets the engine start and quit, the check sees the death.
  env_.context().timings.root_direct_life_check = std::chrono::hours(1);
  const auto result = start();
  ASSERT_FALSE(result.has_value());
  // Exit code 1, set through ENGINE_DOUBLE_EXIT_CODE, is carried into both the returned error and
  // the failed state.
  EXPECT_EQ(result.error(), EngineError::process_exited(1));
  EXPECT_EQ(state(), EngineState::failed(AdapterError::process_died(1)));
  EXPECT_FALSE(engine_.shared()->lock()->child.has_value());
  // A death at start must not be retried, so the retry log line must be absent.
  EXPECT_FALSE(logs_.contains("次重试启动"));
}

TEST_F(RootDirectLaunchTest, TunCheckFailingWhileAliveKillsTheEngine) {
  EnvGuard enable("ENGINE_DOUBLE_TUN_ENABLE", "false");
  const auto result = start();
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind, EngineError::Kind::StartFailed);
  const std::string& text = result.error().text;
  EXPECT_TRUE(text.starts_with("TUN 未就绪 (engine_reports_tun_disabled(")) << text;
  EXPECT_TRUE(text.ends_with(")，请检查 `modprobe tun` 与 CAP_NET_ADMIN")) << text;
  // detail is the text between the fixed prefix and suffix: it starts after the prefix, and its
  // length is the full length minus both fixed parts.
  const std::string detail = text.substr(
      std::string("TUN 未就绪 (").size(),
      text.size() - std::string("TUN 未就绪 ()，请检查 `modprobe tun` 与 CAP_NET_ADMIN").size());
  // The same detail must appear in the stored failure state.
  EXPECT_EQ(state(), EngineState::failed(AdapterError::tun_start_failed(detail)));
  // The engine was still alive, so it had to be killed and its child entry dropped.
  EXPECT_FALSE(engine_.shared()->lock()->child.has_value());
  EXPECT_TRUE(logs_.contains("[mihomo] ❌ TUN 未就绪，引擎进程虽活但 TUN inbound 失败"));
}

// Children of this test process that ended and were never reaped.
std::vector<pid_t> zombie_children() {
  // Keeps only processes in state Z whose parent is this test process.
  std::vector<pid_t> zombies;
  for (const pid_t pid : testing::listed_processes()) {
    const auto stat = testing::process_stat(pid);
    if (stat && stat->state == 'Z' && stat->parent == ::getpid()) zombies.push_back(pid);
  }
  return zombies;
}

TEST_F(RootDirectLaunchTest, AFailedDetachedStartLeavesNoZombieAndNoWatchdog) {
  EnvGuard disable("ENGINE_DOUBLE_TUN_ENABLE", "false");
  EnvGuard detach("QUELT_DETACH", "1");
  const auto log = detach_log_path(params_.data_dir.string(), "mihomo");
  ASSERT_TRUE(log);
  const auto result = start();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, EngineError::Kind::StartFailed);
  // The failed detached start must have reaped every child it made.
  EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
  // The watchdog looks every 2 s and ends once the engine is gone.
  bool watchdog_left = true;
  // Up to 200 polls 50 ms apart, about 10 s, give the watchdog several of its 2 s cycles to notice
  // the engine is gone.
  for (int i = 0; i < 200 && watchdog_left; ++i) {
    // The watchdog is recognised by a process whose command line names the detach log path.
    watchdog_left = testing::some_process_names(log->string());
    if (watchdog_left) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(watchdog_left);
}

}  // namespace
}  // namespace quelt::engine
