/*
 * Tests restarting the engine from what the session already holds, through
 * restart_with_current_session and restart_engine_with_session_nodes. Both fail with
 * engine_no_session while the session has no nodes_json, and the head-node form also reports the
 * stage in which a failure happened. The cases cover refusals before any engine is touched and
 * putting a chosen node first. They also cover restarting back into standby or formal mode,
 * depending on the process-wide standby state.
 */
#include "core/lifecycle/engine_restart.h"

#include <gtest/gtest.h>

#include <string>

#include "core/lifecycle/engine_status.h"
#include "core/started_core.h"

namespace quelt {
namespace {

class EngineRestartTest : public core_testing::StartedCoreTest {
 protected:
  // Keeps the engine read access alive for the whole restart, which works on the manager through
  // it.
  static std::expected<void, RestartError> restart_with_head(QueltCore& core,
                                                             std::optional<std::string> head) {
    const EngineReadAccess manager = core.read_engine();
    return restart_engine_with_session_nodes(core, *manager, head);
  }
};

TEST_F(EngineRestartTest, NeedsAnEarlierStart) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(restart_with_current_session(*core).error(), CoreError::from_code("engine_no_session"));
  EXPECT_EQ(restart_with_head(*core, std::nullopt).error().error,
            CoreError::from_code("engine_no_session"));

  // Once nodes are present, the missing binary path is the next failure, reported at the
  // Preparation stage.
  lock_recover(core->session, "session")->nodes_json = "[]";
  EXPECT_EQ(restart_with_current_session(*core).error(), CoreError::from_code("engine_no_path"));
  const auto restarted = restart_with_head(*core, std::nullopt);
  EXPECT_EQ(restarted.error().error, CoreError::from_code("engine_no_path"));
  EXPECT_EQ(restarted.error().stage, RestartStage::Preparation);
}

TEST_F(EngineRestartTest, SessionNodesRestartPutsTheHeadNodeFirstAndChoosesIt) {
  const CoreHandle core = started_core();
  ASSERT_NE(core, nullptr);

  {
    // The stopped engine's side of its control connections lingers in
    // TIME_WAIT on the old ports, which the start's stale-engine check reads
    // as taken.
    auto session = lock_recover(core->session, "session");
    session->mixed_port = testing::free_port();
    session->api_port = testing::free_port();
  }

  // Naming n2 as head puts it first in the node list and makes it the main group's choice.
  const auto restarted = restart_with_head(*core, "n2");

  ASSERT_TRUE(restarted.has_value()) << to_string(restarted.error().error);
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Running);
  EXPECT_EQ(main_group_now(*core), "n2");
}

TEST_F(EngineRestartTest, SessionNodesRestartRefusesBeforeTouchingTheEngine) {
  const CoreHandle core = started_core();
  ASSERT_NE(core, nullptr);
  // A head absent from the session's nodes is refused, with its name as the parameter.
  EXPECT_EQ(restart_with_head(*core, "nope").error().error,
            CoreError::with_params("engine_node_not_found", {"nope"}));

  // The circuit's clock never moves, so all five crashes recorded below land at the same moment.
  engine::CrashCircuit open([] { return std::uint64_t{1000}; });
  const CoreHandle blocked =
      env_.create([&](CoreOptions& options) { options.crash_circuit = &open; });
  ASSERT_NE(blocked, nullptr);
  lock_recover(blocked->session, "session")->nodes_json = "[]";
  lock_recover(blocked->session, "session")->binary_path = "/nonexistent/mihomo";
  // Five crashes make the restart refuse at Preparation with retries exhausted rather than a
  // binary error, and the first core keeps running.
  for (int i = 0; i < 5; ++i) open.record_crash();
  const auto refused = restart_with_head(*blocked, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.code, "engine_start_retries_exhausted");
  EXPECT_EQ(refused.error().stage, RestartStage::Preparation);
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Running);
}

TEST_F(EngineRestartTest, StandbyEngineComesBackAsTheStandbyEngine) {
  const CoreHandle core = started_core();
  ASSERT_NE(core, nullptr);
  // The generation before the restart, kept to show that the restart advances it.
  std::uint64_t generation = 0;
  {
    auto standby = env_.statics().standby_state.lock_plain();
    standby->active = true;
    generation = standby->generation;
  }
  lock_recover(core->session, "session")->allow_lan = true;

  // With standby active, the restart stays in standby: standby is still active, last_use is
  // stamped and the generation is raised.
  ASSERT_TRUE(restart_with_current_session(*core).has_value());

  const StandbyState standby = *env_.statics().standby_state.lock_plain();
  EXPECT_TRUE(standby.active);
  EXPECT_TRUE(standby.last_use.has_value());
  EXPECT_GT(standby.generation, generation);
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Standby);
  // Ends the standby watchdog so it does not outlast the test.
  end_standby_watchdog();
}

TEST_F(EngineRestartTest, FormalEngineRestartsWithTheSessionsSettings) {
  const CoreHandle core = started_core();
  ASSERT_NE(core, nullptr);

  ASSERT_TRUE(restart_with_current_session(*core).has_value());

  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Running);
  // Without standby, the restart runs formally and leaves standby inactive.
  EXPECT_FALSE(env_.statics().standby_state.lock_plain()->active);
}

}  // namespace
}  // namespace quelt
