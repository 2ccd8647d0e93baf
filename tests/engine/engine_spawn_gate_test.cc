#include "engine/engine_spawn_gate.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/root_engine_record.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/process_files.h"

namespace quelt::engine {
namespace {

TEST(EngineSpawnGate, KeepsEveryLaunchAndRefusesEachSpawnOnceShut) {
  EngineSpawnGate gate;
  const std::vector<std::string> argv = {"/bin/sh", "-c", "read -r _"};
  auto first = gate.spawn(argv, {.stdin_mode = process::Stdio::pipe()});
  auto second = gate.spawn(argv, {.stdin_mode = process::Stdio::pipe()});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_FALSE(gate.is_shut());

  const std::vector<RootEngineLaunch> launches = gate.shut().engines;

  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0], observe_root_launch(first->pid()));
  EXPECT_EQ(launches[1], observe_root_launch(second->pid()));
  EXPECT_TRUE(gate.is_shut());
  auto refused = gate.spawn(argv, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "spawn /bin/sh: 程序正在退出，不再启动引擎");
  EXPECT_EQ(gate.shut().engines, launches);
}

TEST(EngineSpawnGate, SaysARootHelperWentThroughWithoutTakingItForAnEngine) {
  const std::vector<std::string> argv = {"/bin/true"};
  EngineSpawnGate gate;
  EXPECT_FALSE(gate.shut().root_helper);

  EngineSpawnGate helped;
  auto helper = helped.spawn_root_helper(argv, {});
  ASSERT_TRUE(helper.has_value());
  const EngineSpawns spawns = helped.shut();
  EXPECT_TRUE(spawns.root_helper);
  EXPECT_TRUE(spawns.engines.empty());
  auto refused = helped.spawn_root_helper(argv, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "spawn /bin/true: 程序正在退出，不再启动引擎");
}

// Whether the thread `tid` of this process sleeps (as on a lock it waits
// for); false once it has ended. /proc shows a thread's stat under its id.
bool thread_sleeps(pid_t tid) {
  const std::optional<testing::ProcessStat> stat = testing::process_stat(tid);
  return stat && stat->state == 'S';
}

// A step under the gate is done whole before a shut() returns, and none
// runs once the gate is shut. The step goes on only once the shutter has
// shut the gate and sleeps on it (or, on a gate that does not wait for the
// step, has come back), so the test never depends on which thread runs
// first.
TEST(EngineSpawnGate, RunsAStepOnlyBeforeItIsShutAndShutWaitsForIt) {
  EngineSpawnGate gate;
  std::atomic<pid_t> shutter_tid{0};
  std::atomic<bool> shut_returned{false};
  std::atomic<bool> step_done{false};
  std::optional<bool> step_done_when_shut;
  std::thread shutter;

  const bool ran = gate.run_unless_shut([&] {
    shutter = std::thread([&] {
      shutter_tid = ::gettid();
      static_cast<void>(gate.shut());
      step_done_when_shut = step_done.load();
      shut_returned = true;
    });
    EXPECT_TRUE(testing::eventually(
        [&] {
          return shut_returned ||
                 (gate.ending().stop_requested() && thread_sleeps(shutter_tid.load()));
        },
        std::chrono::minutes(2)));
    // Asked meanwhile, the gate answers at once.
    EXPECT_TRUE(gate.is_shut());
    EXPECT_TRUE(gate.spawns_so_far().engines.empty());
    step_done = true;
  });
  shutter.join();

  EXPECT_TRUE(ran);
  EXPECT_EQ(step_done_when_shut, true);
  bool ran_after_shut = false;
  EXPECT_FALSE(gate.run_unless_shut([&] { ran_after_shut = true; }));
  EXPECT_FALSE(ran_after_shut);
}

}  // namespace
}  // namespace quelt::engine
