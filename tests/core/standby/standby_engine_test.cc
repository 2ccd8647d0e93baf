/*
 * Tests the standby engine and the reuse check. The standby engine is one started from cached
 * nodes with TUN off while no formal connection runs. The reuse check decides whether an engine
 * already answering on the session's port can be reused. A process-wide standby_state records
 * whether standby is active, its last use, and a generation number that each start and each stop
 * raise by one. A stop names the generation it means, and a stale one is skipped. The fixture
 * builds cores that run a test engine binary with fast start timings and an idle watchdog, which
 * TearDown ends. ForeignEngineTest adds an engine of another invocation, with a launch record and
 * controller secret, so that reuse depends on its /proxies reply.
 */
#include "core/standby/standby_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "core/lifecycle/engine_data_dir.h"
#include "core/lifecycle/engine_status.h"
#include "core/started_core.h"
#include "engine/api_port_hint.h"
#include "engine/controller_secret.h"
#include "engine/engine_launch_record.h"
#include "support/engine_stand_in.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/secret_guarded_answer.h"

namespace quelt {
namespace {

using core_testing::node_list_json;
using core_testing::ss_node;
using testing::Answer;
using testing::HttpServer;
using testing::LogCapture;

class StandbyEngineTest : public core_testing::StartedCoreTest {
 protected:
  void TearDown() override {
    // The watchdog is ended before the base fixture tears down the core and environment.
    end_standby_watchdog();
    StartedCoreTest::TearDown();
  }

  // A core with no engine, whose standby ports are free ephemeral ones and
  // whose idle watchdog looks often but never finds the engine idle.
  CoreHandle standby_core(FreePortSearch find_free = [](std::uint16_t) {
    // By default the search ignores the requested start port and returns a free ephemeral port.
    return std::optional<std::uint16_t>(testing::free_port());
  }) {
    CoreHandle core = env_.create([&](CoreOptions& options) {
      options.engine_start_timings = {.api_ready_timeout = std::chrono::seconds(5),
                                      .api_ready_poll = std::chrono::milliseconds(20),
                                      .stale_kill_pause = std::chrono::milliseconds(10),
                                      .param_change_pause = std::chrono::milliseconds(10)};
      // The watchdog ticks every 10 ms against a one-hour limit, so it runs during a test without
      // ever stopping the engine for idleness.
      options.standby = {.idle_tick = std::chrono::milliseconds(10),
                         .idle_limit = std::chrono::hours(1),
                         .find_free_port = std::move(find_free)};
    });
    if (core) {
      auto session = lock_recover(core->session, "session");
      // The engine binary comes from the test environment; the refusal test overwrites it per
      // case.
      session->binary_path = env_.engine_binary().string();
      // No engine of ours is recorded: none is reused.
      session->api_port = 0;
    }
    return core;
  }

  // Returns a copy of the process-wide standby state, taken under its lock.
  StandbyState standby() { return *env_.statics().standby_state.lock_plain(); }

  std::expected<std::uint16_t, CoreError> start_standby(QueltCore& core,
                                                        std::optional<std::string> nodes) {
    // start_standby_engine is entered with the engine lifecycle lock held for the whole call.
    std::lock_guard lifecycle(env_.statics().engine_lifecycle_lock);
    return start_standby_engine(core, nodes);
  }

  const std::string nodes_ = node_list_json({ss_node("n1"), ss_node("n2")});
};

TEST_F(StandbyEngineTest, CachedNodesGetAStandbyEngineThatAFormalStartStopsFirst) {
  const CoreHandle core = standby_core();
  ASSERT_NE(core, nullptr);
  *lock_recover(core->last_nodes_json, "last_nodes_json") = nodes_;
  LogCapture logs;

  // Starts from the cached node list set just above.
  const auto port = ensure_standby_for_cached_nodes(*core);
  ASSERT_TRUE(port.has_value()) << to_string(port.error());
  EXPECT_TRUE(logs.contains("[standby] 拉起待机引擎（tun=false，不设系统代理）"));
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Standby);
  EXPECT_TRUE(standby().active);
  // The first start raises the generation from 0 to 1.
  EXPECT_EQ(standby().generation, 1u);
  {
    const EngineSession session = *lock_recover(core->session, "session");
    EXPECT_EQ(session.api_port, *port);
    EXPECT_EQ(session.nodes_json, nodes_);
    EXPECT_FALSE(session.tun_enabled);
  }

  // The core's own running engine is reused as it is.
  EXPECT_EQ(ensure_standby_for_cached_nodes(*core), *port);
  // Reuse starts nothing, so the generation stays at 1.
  EXPECT_EQ(standby().generation, 1u);

  logs.clear();
  // A formal start stops standby first, raising the generation to 2 and clearing active and
  // last_use.
  const auto formal = engine_start_entry(*core, start_request({ss_node("n3")}));
  ASSERT_TRUE(formal.has_value()) << to_string(formal.error());
  EXPECT_TRUE(logs.contains("[standby] 正式连接开始，先停待机引擎"));
  EXPECT_TRUE(logs.contains("[standby] 待机引擎已停，会话端口与端口 hint 一并作废"));
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Running);
  EXPECT_FALSE(standby().active);
  EXPECT_EQ(standby().last_use, std::nullopt);
  EXPECT_EQ(standby().generation, 2u);
}

TEST_F(StandbyEngineTest, AStopOfAnOldGenerationIsSkippedAndTheCurrentOneStops) {
  const CoreHandle core = standby_core();
  ASSERT_NE(core, nullptr);
  const auto started = start_standby(*core, nodes_);
  ASSERT_TRUE(started.has_value()) << to_string(started.error());
  const std::uint64_t generation = standby().generation;

  LogCapture logs;
  // A generation older than the current one names an engine that was already replaced, so the call
  // succeeds without stopping anything.
  EXPECT_TRUE(stop_standby_engine(*core, generation - 1).has_value());
  EXPECT_TRUE(logs.contains("[standby] 待机引擎代际已变，跳过这次停止"));
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Standby);

  EXPECT_TRUE(stop_standby_engine(*core, generation).has_value());
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Idle);
  // Stopping voids both the session's API port and the engine API port hint.
  EXPECT_EQ(lock_recover(core->session, "session")->api_port, 0);
  EXPECT_EQ(engine::api_port_hint(), 0);
  EXPECT_FALSE(standby().active);
  EXPECT_EQ(standby().generation, generation + 1);

  // The engine is gone: the same generation is stale now.
  logs.clear();
  EXPECT_TRUE(stop_standby_engine(*core, generation).has_value());
  EXPECT_TRUE(logs.contains("[standby] 待机引擎代际已变，跳过这次停止"));
}

TEST_F(StandbyEngineTest, CleanupStopsOnlyAnActiveStandbyEngine) {
  const CoreHandle core = standby_core();
  ASSERT_NE(core, nullptr);
  LogCapture logs;
  // With no standby active, cleanup logs nothing and leaves the generation at 0.
  cleanup_standby_engine(*core);
  EXPECT_TRUE(logs.find("[standby]").empty());
  EXPECT_EQ(standby().generation, 0u);

  const auto started = start_standby(*core, nodes_);
  ASSERT_TRUE(started.has_value()) << to_string(started.error());
  cleanup_standby_engine(*core);
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Idle);
  EXPECT_FALSE(standby().active);
}

struct RefusalCase {
  const char* name;
  std::optional<std::string> requested;
  std::optional<std::string> session_binary;  // none: the stand-in
  bool ports_free;
  std::string code;
};

TEST_F(StandbyEngineTest, RefusalsStartNothing) {
  const std::string missing = (env_.dir().path() / "no-such-engine").string();
  // Empty or blank node lists give engine_nodes_empty, a missing path or a directory gives
  // engine_binary_missing, and no free port gives engine_start_failed. Each refusal leaves the
  // status Idle and standby inactive.
  const std::vector<RefusalCase> cases{
      {"no nodes anywhere", "[]", std::nullopt, true, "engine_nodes_empty"},
      {"blank nodes", " \n", std::nullopt, true, "engine_nodes_empty"},
      {"binary missing", nodes_, missing, true, "engine_binary_missing"},
      {"binary is a directory", nodes_, env_.dir().path().string(), true, "engine_binary_missing"},
      {"no free port", nodes_, std::nullopt, false, "engine_start_failed"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // When ports are free, the search hands back the port it was asked to start from.
    const CoreHandle core = standby_core(
        c.ports_free ? FreePortSearch([](std::uint16_t start) { return std::optional(start); })
                     : FreePortSearch([](std::uint16_t) { return std::optional<std::uint16_t>(); }));
    ASSERT_NE(core, nullptr);
    lock_recover(core->session, "session")->binary_path =
        c.session_binary.value_or(env_.engine_binary().string());
    const auto refused = start_standby(*core, c.requested);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Idle);
    EXPECT_FALSE(standby().active);
  }
}

// An engine of another invocation, named by the launch record (a stand-in
// launched for the engine folder holds this process's listener), answers on
// the session's port, with the secret this process has read back.
class ForeignEngineTest : public StandbyEngineTest {
 protected:
  // Points the session's API port at the foreign server and launches a process in the Mihomo data
  // folder that holds that port. It then writes the observed launch record and records the secret
  // that /version requires.
  CoreHandle core_beside_foreign_engine() {
    CoreHandle core = standby_core();
    if (!core) return core;
    lock_recover(core->session, "session")->api_port = foreign_.port();
    holder_ = std::make_unique<testing::EngineStandIn>(
        engine_data_dir(*core, engine::EngineType::Mihomo),
        testing::EngineStandIn::Options{.held_port = foreign_.port()});
    const auto record =
        engine::observe_engine_launch(holder_->pid(), foreign_.port(), foreign_.port());
    EXPECT_TRUE(record);
    if (record) {
      EXPECT_TRUE(engine::write_engine_launch_record(
          engine_data_dir(*core, engine::EngineType::Mihomo), *record));
    }
    engine::record_controller_secret(foreign_.port(), "s3cret");
    testing::answer_with_secret(foreign_, "GET", "/version", "s3cret",
                                Answer::text(200, R"({"version":"foreign"})"));
    return core;
  }

  // Replaces the foreign engine's /proxies reply for the checks that follow.
  void answer_proxies(Answer answer) { foreign_.answer("GET", "/proxies", std::move(answer)); }

  HttpServer foreign_;
  std::unique_ptr<testing::EngineStandIn> holder_;
};

TEST_F(ForeignEngineTest, IsReusedWhenItKnowsOneOfTheFirstThreeNames) {
  const CoreHandle core = core_beside_foreign_engine();
  ASSERT_NE(core, nullptr);
  answer_proxies(Answer::text(200, R"({"proxies":{"B":{},"E":{}}})"));
  const std::optional<std::uint16_t> port = foreign_.port();

  struct Case {
    const char* name;
    std::optional<std::string> nodes;
    std::optional<std::uint16_t> expected;
  };
  // /proxies knows B and E, and only the first three node names are looked up. A and B lead to
  // reuse through B, while A alone does not. In A, C, D, E the known E is fourth and is never
  // looked at. With no node list, or no names to look up, the engine is reused.
  const std::vector<Case> cases{
      {"one known name is enough", node_list_json({ss_node("A"), ss_node("B")}), port},
      {"no known name", node_list_json({ss_node("A")}), std::nullopt},
      {"only the first three names count",
       node_list_json({ss_node("A"), ss_node("C"), ss_node("D"), ss_node("E")}), std::nullopt},
      {"no node list", std::nullopt, port},
      {"no names to look up", "[1,2]", port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_EQ(reusable_test_engine_port(*core, c.nodes), c.expected);
    // The not-ours message is logged exactly when the port is refused.
    EXPECT_EQ(logs.contains("[standby] 该控制面里没有本次要测的节点，不当成我们的引擎"),
              !c.expected.has_value());
  }
}

TEST_F(ForeignEngineTest, IsReusedWhenItsProxyListCannotBeRead) {
  const CoreHandle core = core_beside_foreign_engine();
  ASSERT_NE(core, nullptr);
  const std::string unknown = node_list_json({ss_node("A")});
  // A server error, a non-JSON body and a body without proxies all leave the names unchecked, and
  // each leads to reuse.
  for (const Answer& answer : {Answer::text(500, "boom"), Answer::text(200, "not json"),
                               Answer::text(200, R"({"other":{}})")}) {
    answer_proxies(answer);
    EXPECT_EQ(reusable_test_engine_port(*core, unknown), foreign_.port()) << answer.body;
  }
}

TEST_F(ForeignEngineTest, WithoutTheNamesAStandbyEngineOfOurOwnStarts) {
  const CoreHandle core = core_beside_foreign_engine();
  ASSERT_NE(core, nullptr);
  answer_proxies(Answer::text(200, R"({"proxies":{"other":{}}})"));
  const auto port = start_standby(*core, nodes_);
  ASSERT_TRUE(port.has_value()) << to_string(port.error());
  // The foreign engine knows none of n1 and n2, so a new standby engine starts on its own port
  // instead of reusing foreign_.
  EXPECT_NE(*port, foreign_.port());
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Standby);
}

}  // namespace
}  // namespace quelt
