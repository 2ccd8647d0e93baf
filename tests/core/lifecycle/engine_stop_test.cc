/*
 * Exercises engine_stop, its entry step and engine_force_cleanup on a core from TestCoreEnv with
 * two seams swapped in: a pre-proxy that counts switches to standalone, and a health seam that
 * records why fault notices were deleted. A stop voids standby by clearing it and bumping its
 * generation. It drops the HTTP bridge, restores the pre-proxy only when it was integrated, and
 * tags telemetry as not running. Force cleanup kills leftover engines launched for the data
 * directory's engine folders, then stops a running engine through the normal stop path.
 */
#include "core/lifecycle/engine_stop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/lifecycle/engine_status.h"
#include "engine/engine_fixture.h"
#include "support/engine_stand_in.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

// Starts integrated; each switch to standalone is counted and clears the flag, so a later stop
// would not switch again.
class IntegratedPreProxy final : public PreProxySeam {
 public:
  bool integrated() override { return integrated_; }
  void switch_to_standalone(QueltCore&) override {
    ++switches;
    integrated_ = false;
  }
  bool integrated_ = true;
  int switches = 0;
};

class RecordingHealth final : public HealthSeam {
 public:
  // Keeps the reason and still runs the base behaviour, so the notice really gets cleared while
  // the test can check why.
  void delete_fault_notice(QueltCore& core, std::string_view reason) override {
    reasons.emplace_back(reason);
    HealthSeam::delete_fault_notice(core, reason);
  }
  std::vector<std::string> reasons;
};

class EngineStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The options callback hands the core the same shared_ptrs the fixture holds, so the seams'
    // counters stay readable after the core takes them.
    core_ = env_.create([this](CoreOptions& options) {
      options.pre_proxy = pre_proxy_;
      options.health = health_;
    });
    ASSERT_NE(core_, nullptr);
  }

  void start_engine() {
    ASSERT_TRUE(core_->read_engine()->start(engine::testing_support::start_params(dirs_)));
  }

  core_testing::TestCoreEnv env_;
  engine::testing_support::EngineDirs dirs_;
  std::shared_ptr<IntegratedPreProxy> pre_proxy_ = std::make_shared<IntegratedPreProxy>();
  std::shared_ptr<RecordingHealth> health_ = std::make_shared<RecordingHealth>();
  CoreHandle core_;
};

TEST_F(EngineStopTest, SuccessVoidsStandbyStopsBridgeAndRestoresPreProxy) {
  start_engine();
  {
    auto standby = env_.statics().standby_state.lock_plain();
    standby->active = true;
    standby->last_use = std::chrono::steady_clock::now();
    // Generation 7 gives a known base: the stop must advance it to 8 while clearing active and
    // last_use.
    standby->generation = 7;
  }
  *lock_recover(core_->http_bridge, "http_bridge") =
      std::make_shared<engine::HttpBridge>(0, "127.0.0.1", 1, std::nullopt, std::nullopt);
  // Capture starts after setup, so only the stop's own log lines are seen.
  testing::LogCapture logs;

  ASSERT_TRUE(engine_stop(*core_).has_value());

  EXPECT_EQ(engine_status(*core_).kind, EngineStatus::Kind::Idle);
  {
    auto standby = env_.statics().standby_state.lock_plain();
    EXPECT_FALSE(standby->active);
    EXPECT_FALSE(standby->last_use.has_value());
    EXPECT_EQ(standby->generation, 8u);
  }
  EXPECT_EQ(*lock_recover(core_->http_bridge, "http_bridge"), nullptr);
  EXPECT_TRUE(logs.contains("[QueltCore] HTTP 桥接已停止"));
  EXPECT_TRUE(logs.contains("[FFI] engine_stop 入口"));
  EXPECT_TRUE(logs.contains("[FFI] engine_stop 完成 耗时="));
  // The pre-proxy started integrated, so exactly one switch back to standalone is expected.
  EXPECT_EQ(pre_proxy_->switches, 1);

  // The stop must leave the scope tagged engine.running=false, with an info breadcrumb "stopped"
  // in category engine as the last one.
  const json::Value scope = env_.telemetry().scope_snapshot();
  EXPECT_EQ(scope["tags"]["engine.running"], "false");
  const json::Value& crumbs = scope["breadcrumbs"]["values"];
  ASSERT_FALSE(crumbs.empty());
  EXPECT_EQ(crumbs.back()["category"], "engine");
  EXPECT_EQ(crumbs.back()["message"], "stopped");
  EXPECT_EQ(crumbs.back()["level"], "info");
}

TEST_F(EngineStopTest, StopWithoutBridgeOrIntegrationTouchesNeither) {
  // With no bridge installed and the pre-proxy already standalone, the stop must neither log a
  // bridge stop nor switch.
  pre_proxy_->integrated_ = false;
  testing::LogCapture logs;
  ASSERT_TRUE(engine_stop(*core_).has_value());
  EXPECT_FALSE(logs.contains("HTTP 桥接已停止"));
  EXPECT_EQ(pre_proxy_->switches, 0);
}

TEST_F(EngineStopTest, EntryBumpsEpochAndClearsFaultNotice) {
  *lock_recover(core_->node_fault_notice, "node_fault_notice") = NodeFaultNotice{.node = "a"};
  // The entry step alone moves stop_epoch from 0 to 1 and asks the health seam to delete the fault
  // notice with reason engine_stop.
  ASSERT_TRUE(engine_stop_entry(*core_).has_value());
  EXPECT_EQ(core_->stop_epoch.load(), 1u);
  EXPECT_EQ(health_->reasons, std::vector<std::string>{"engine_stop"});
  EXPECT_FALSE(lock_recover(core_->node_fault_notice, "node_fault_notice")->has_value());
}

class ForceCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create();
    ASSERT_NE(core_, nullptr);
  }

  core_testing::TestCoreEnv env_;
  CoreHandle core_;
};

// The engines launched for the data directory's engine folders are killed;
// the same file run for a folder of its own (the user's own service) is
// not, nor is anything said of a folder that does not exist.
TEST_F(ForceCleanupTest, KillsTheEnginesOfTheDataDirectorysFoldersOnly) {
  const std::filesystem::path mihomo = env_.data_dir() / "mihomo";
  const std::filesystem::path xray = env_.data_dir() / "xray";
  std::filesystem::create_directories(mihomo);
  std::filesystem::create_directories(xray);
  testing::EngineStandIn mihomo_engine(mihomo);
  testing::EngineStandIn xray_engine(xray);
  auto own_service =
      testing::engine_awaiting_config(env_.engine_binary(), env_.dir() / "own-mihomo");
  ASSERT_TRUE(mihomo_engine.started() && xray_engine.started() && own_service);
  testing::LogCapture logs;

  ASSERT_TRUE(engine_force_cleanup(*core_).has_value());

  // Both folder engines must end by SIGKILL, not by a graceful stop.
  for (testing::EngineStandIn* engine : {&mihomo_engine, &xray_engine}) {
    const std::optional<process::ExitStatus> ended = engine->wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal(), SIGKILL);
  }
  // try_wait giving no exit status means the own service is still alive.
  EXPECT_EQ(own_service->try_wait().value(), std::nullopt);
  std::vector<std::string> said;
  // The path fields of the cleanup log lines must name exactly the two folders, mihomo first and
  // then xray.
  for (const log::Event& event : logs.find("清理残留引擎进程")) {
    for (const log::Field& field : event.fields) {
      if (field.key == "path") said.push_back(field.text);
    }
  }
  EXPECT_EQ(said, (std::vector<std::string>{mihomo.string(), xray.string()}));
  // With no engine running, cleanup does not go through engine_stop.
  EXPECT_FALSE(logs.contains("[FFI] engine_stop 入口"));
}

// Once the kills are done, a running engine is taken through the full engine_stop and ends Idle.
TEST_F(ForceCleanupTest, RunningEngineIsStoppedAfterTheKills) {
  engine::testing_support::EngineDirs dirs;
  ASSERT_TRUE(core_->read_engine()->start(engine::testing_support::start_params(dirs)));
  testing::LogCapture logs;
  ASSERT_TRUE(engine_force_cleanup(*core_).has_value());
  EXPECT_TRUE(logs.contains("[FFI] engine_stop 完成"));
  EXPECT_EQ(engine_status(*core_).kind, EngineStatus::Kind::Idle);
}

}  // namespace
}  // namespace quelt
