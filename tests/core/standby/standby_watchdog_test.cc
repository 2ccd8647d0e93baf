/*
 * Drives the standby idle watchdog against a test core environment. Single passes of
 * standby_idle_pass run with a fixed now and a 300-second limit, and one test runs the real
 * watchdog thread. The fixture writes the shared standby record directly through env_.statics().
 * Each pass is judged by its outcome, the log, the record's active, watchdog_running and
 * generation fields, and the session's API port.
 */
#include "core/standby/standby_watchdog.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/core_fixture.h"
#include "core/quelt_core.h"
#include "engine/api_port_hint.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using std::chrono::seconds;
using testing::LogCapture;

// The limit is inclusive: a use 300 s old ends the engine, while one 299 s old keeps it watched.
constexpr std::chrono::milliseconds kIdleLimit = seconds(300);
constexpr std::uint64_t kGeneration = 7;

class StandbyWatchdogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Clears the process-wide API port hint so nothing set during one test carries into the next.
    engine::set_api_port_hint(0);
    // mark_active claims a watchdog that no thread is; the environment's
    // end would wait for it.
    env_.statics().standby_state.lock_plain()->watchdog_running = false;
  }

  // A standby record marked active (no engine runs: its stop succeeds at
  // once), watched by a watchdog.
  void mark_active(std::optional<std::chrono::steady_clock::time_point> last_use,
                   std::uint32_t busy = 0) {
    auto standby = env_.statics().standby_state.lock_plain();
    standby->active = true;
    standby->watchdog_running = true;
    standby->generation = kGeneration;
    standby->last_use = last_use;
    standby->busy = busy;
  }

  StandbyState standby() { return *env_.statics().standby_state.lock_plain(); }

  // Taken once, so every pass and every last_use age in a test is measured from the same instant.
  const std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  core_testing::TestCoreEnv env_;
};

struct PassCase {
  const char* name;
  std::optional<std::chrono::seconds> last_use_age;  // none: no use recorded
  std::uint32_t busy;
  bool unfinished_job;
  IdlePassOutcome expected;
};

TEST_F(StandbyWatchdogTest, StopsOnlyAnIdleEngineWithNoTestRunning) {
  const std::vector<PassCase> cases{
      {"idle past the limit", seconds(300), 0, false, IdlePassOutcome::Ended},
      {"no use recorded", std::nullopt, 0, false, IdlePassOutcome::Ended},
      {"used recently", seconds(299), 0, false, IdlePassOutcome::KeepWatching},
      {"a use later than now", seconds(-5), 0, false, IdlePassOutcome::KeepWatching},
      {"a test running", seconds(900), 1, false, IdlePassOutcome::KeepWatching},
      {"a speed-test job unfinished", seconds(900), 0, true, IdlePassOutcome::KeepWatching},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CoreHandle core = env_.create();
    ASSERT_NE(core, nullptr);
    // A stop shows up as this port going back to 0.
    lock_recover(core->session, "session")->api_port = 4321;
    {
      auto jobs = lock_recover(core->speed_test_jobs, "speed_test_jobs");
      jobs->clear();
      (*jobs)["st-1"].done->store(true);
      if (c.unfinished_job) (*jobs)["st-2"];
    }
    std::optional<std::chrono::steady_clock::time_point> last_use;
    if (c.last_use_age) last_use = now_ - *c.last_use_age;
    mark_active(last_use, c.busy);
    LogCapture logs;

    EXPECT_EQ(standby_idle_pass(env_.statics(), now_, kIdleLimit), c.expected);

    const bool stopped = c.expected == IdlePassOutcome::Ended;
    EXPECT_EQ(logs.contains("[standby] 待机引擎空闲超时，自动停"), stopped);
    EXPECT_EQ(standby().active, !stopped);
    EXPECT_EQ(standby().watchdog_running, !stopped);
    // A stop raises the generation by one, from 7 to 8; a kept engine leaves it at 7.
    EXPECT_EQ(standby().generation, stopped ? kGeneration + 1 : kGeneration);
    EXPECT_EQ(lock_recover(core->session, "session")->api_port, stopped ? 0 : 4321);
  }
}

TEST_F(StandbyWatchdogTest, EndsWhenTheStandbyEngineIsGone) {
  const CoreHandle core = env_.create();
  ASSERT_NE(core, nullptr);
  mark_active(std::nullopt);
  // With the record already inactive, the pass only ends the watchdog; nothing is stopped, so the
  // generation stays at 7.
  env_.statics().standby_state.lock_plain()->active = false;

  EXPECT_EQ(standby_idle_pass(env_.statics(), now_, kIdleLimit), IdlePassOutcome::Ended);
  EXPECT_FALSE(standby().watchdog_running);
  EXPECT_EQ(standby().generation, kGeneration);
}

// No core is created here. The pass clears active and ends the watchdog, but unlike a stop it
// leaves the generation at 7.
TEST_F(StandbyWatchdogTest, EndsAndClearsTheRecordWhenNoCoreIsLeft) {
  mark_active(now_);  // in use, but nobody is left to use it

  EXPECT_EQ(standby_idle_pass(env_.statics(), now_, kIdleLimit), IdlePassOutcome::Ended);
  EXPECT_FALSE(standby().active);
  EXPECT_FALSE(standby().watchdog_running);
  EXPECT_EQ(standby().generation, kGeneration);
}

TEST_F(StandbyWatchdogTest, TheThreadStopsAnIdleEngineAndEnds) {
  const CoreHandle core = env_.create([](CoreOptions& options) {
    // A 1 ms tick and a zero limit make the first pass find the engine idle, and no last_use is
    // recorded either.
    options.standby.idle_tick = std::chrono::milliseconds(1);
    options.standby.idle_limit = std::chrono::milliseconds(0);
  });
  ASSERT_NE(core, nullptr);
  {
    auto standby = env_.statics().standby_state.lock_plain();
    standby->active = true;
    standby->generation = kGeneration;
  }
  spawn_standby_idle_watchdog(*core);

  while (standby().watchdog_running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Taking the lifecycle lock waits out any pass still holding it, so the record read next is
  // final.
  std::lock_guard passes_done(env_.statics().engine_lifecycle_lock);
  EXPECT_FALSE(standby().active);
  EXPECT_EQ(standby().generation, kGeneration + 1);
}

}  // namespace
}  // namespace quelt
