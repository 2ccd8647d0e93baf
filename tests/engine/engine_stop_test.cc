#include "engine/engine_stop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "engine/engine_fixture.h"
#include "engine/mihomo_engine.h"
#include "engine/root_engine_record.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::EnvGuard;
using testing::LogCapture;
using testing_support::EngineDirs;
using testing_support::EngineTestContext;
using testing_support::start_params;

class EngineStop : public ::testing::Test {
 protected:
  // Both helpers read the live shared state that stop_engine_child changes, not a copy taken
  // before the stop.
  EngineState state() { return engine_.shared()->lock()->state; }
  bool has_child() { return engine_.shared()->lock()->child.has_value(); }

  EngineTestContext env_;
  EngineDirs dirs_;
  MihomoEngine engine_;
};

TEST_F(EngineStop, AnAdapterWithoutAChildEndsIdle) {
  struct Row {
    EngineState before;
    const char* logged;
  };
  // Neither state holds a child or a root pid. The logged line gives the prior state in debug_text
  // form and then both has_ flags as false.
  const Row rows[] = {
      {EngineState::idle(), "state=Idle, has_process=false, has_root_pid=false"},
      {EngineState::failed(AdapterError::start_timeout()),
       "state=Error(StartTimeout), has_process=false, has_root_pid=false"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.logged);
    engine_.shared()->lock()->state = row.before;
    LogCapture logs;
    stop_engine_child(env_.context(), engine_.shared());
    EXPECT_EQ(state(), EngineState::idle());
    EXPECT_TRUE(logs.contains(std::string("[mihomo] stop() 被调用: ") + row.logged));
  }
}

TEST_F(EngineStop, ARootEngineIsAskedToStopThroughItsStopFileAndItsRecordGoes) {
  // root_stop_limit bounds how long a stop waits for the root engine to go. 50ms is enough here
  // because the recorded process is already dead.
  env_.context().timings.root_stop_limit = std::chrono::milliseconds(50);
  const EngineStartParams params = start_params(dirs_);
  // An engine that has already ended counts as gone at once.
  auto ended = process::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(ended);
  // The launch identity is captured while the sleeper runs, and only then is the process killed
  // and reaped. The record therefore names a process that no longer exists.
  const std::optional<RootEngineLaunch> launch = observe_root_launch(ended->pid());
  ASSERT_TRUE(launch);
  ASSERT_TRUE(ended->kill(SIGKILL) && ended->wait());
  std::filesystem::create_directories(params.data_dir);
  ASSERT_TRUE(write_root_launch_record(params.data_dir, *launch));
  {
    auto locked = engine_.shared()->lock();
    locked->root_engine = launch;
    locked->last_start = params;
    locked->state = EngineState::running();
  }
  LogCapture logs;
  stop_engine_child(env_.context(), engine_.shared());
  // The stop writes "stop" into mihomo.stop under data_dir. Once the process counts as gone, it
  // drops root_engine and deletes mihomo-root.launch.
  EXPECT_EQ(testing::read_text_file(params.data_dir / "mihomo.stop"), "stop");
  EXPECT_TRUE(logs.contains("[mihomo] ✓ TUN root 进程已停止"));
  auto locked = engine_.shared()->lock();
  EXPECT_EQ(locked->state, EngineState::idle());
  EXPECT_FALSE(locked->root_engine.has_value());
  EXPECT_FALSE(std::filesystem::exists(params.data_dir / "mihomo-root.launch"));
}

TEST_F(EngineStop, ARootEngineWithoutAStopFilePathCountsAsLeftBehind) {
  {
    auto locked = engine_.shared()->lock();
    // No last_start is set, so there is no data_dir to hold a stop file. The stop logs that it
    // cannot notify, then logs a possible leftover, and still ends Idle.
    locked->root_engine = RootEngineLaunch{.pid = 4242, .start_ticks = 1};
    locked->state = EngineState::running();
  }
  LogCapture logs;
  stop_engine_child(env_.context(), engine_.shared());
  EXPECT_TRUE(logs.contains("[mihomo] 无 stop 文件路径,无法通知 root 看门狗"));
  EXPECT_TRUE(logs.contains("[mihomo] TUN root 进程未在限时内退出,可能残留"));
  EXPECT_EQ(state(), EngineState::idle());
}

TEST_F(EngineStop, AnEngineThatEndsOnSigtermGetsNoSigkill) {
  // The stand-in engine lingers up to a second over idle API connections.
  env_.context().timings.stop_grace = std::chrono::seconds(10);
  ASSERT_TRUE(engine_.start(env_.context(), start_params(dirs_)).has_value());
  LogCapture logs;
  stop_engine_child(env_.context(), engine_.shared());
  EXPECT_EQ(state(), EngineState::idle());
  EXPECT_FALSE(has_child());
  EXPECT_TRUE(logs.contains("[mihomo] ✓ 引擎已停止: exit status: 0"));
  EXPECT_FALSE(logs.contains("强制 SIGKILL"));
}

TEST_F(EngineStop, AnEngineIgnoringSigtermIsKilledAfterTheGrace) {
  EnvGuard ignore("ENGINE_DOUBLE_IGNORE_SIGTERM", "1");
  env_.context().timings.stop_grace = std::chrono::seconds(2);
  ASSERT_TRUE(engine_.start(env_.context(), start_params(dirs_)).has_value());
  const auto pid = engine_.shared()->lock()->child->pid();
  LogCapture logs;
  stop_engine_child(env_.context(), engine_.shared());
  EXPECT_EQ(state(), EngineState::idle());
  EXPECT_TRUE(logs.contains("[mihomo] SIGTERM 2s 超时，强制 SIGKILL"));
  // Signal 0 only probes whether the pid exists. An error here means the killed child is gone.
  const auto probe = process::signal_pid(pid, 0);
  EXPECT_FALSE(probe.has_value());
}

TEST_F(EngineStop, AChildThatAlreadyEndedIsAwaitedWithoutASignal) {
  auto child = process::spawn({"/bin/true"});
  ASSERT_TRUE(child.has_value());
  while (!child->try_wait().value_or(std::nullopt)) runtime::sleep_for(std::chrono::milliseconds(5));
  engine_.shared()->lock()->child.emplace(std::move(*child));
  LogCapture logs;
  stop_engine_child(env_.context(), engine_.shared());
  // A reaped handle has no pid, so the stop logs PID=None, sends no SIGTERM and only waits.
  EXPECT_TRUE(logs.contains("[mihomo] 正在停止引擎 PID=None"));
  EXPECT_TRUE(logs.contains("[mihomo] stop: child.id() 为空，跳过 SIGTERM 直接 wait"));
  EXPECT_EQ(state(), EngineState::idle());
}

}  // namespace
}  // namespace quelt::engine
