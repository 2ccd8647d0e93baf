#include "engine/engine_readiness.h"

#include <gtest/gtest.h>

#include <optional>

#include "engine/capable_engine.h"
#include "engine/engine_fixture.h"
#include "engine/engine_stop.h"
#include "engine/mihomo_engine.h"
#include "support/env_guard.h"
#include "support/foreign_account.h"
#include "support/log_capture.h"

namespace quelt::engine {
namespace {

using testing::EnvGuard;
using testing::LogCapture;
using testing_support::EngineDirs;
using testing_support::EngineTestContext;
using testing_support::start_params;

class Readiness : public ::testing::Test {
 protected:
  void TearDown() override { stop_engine_child(env_.context(), engine_.shared()); }
  EngineState state() { return engine_.shared()->lock()->state; }

  EngineTestContext env_;
  EngineDirs dirs_;
  MihomoEngine engine_;
};

TEST_F(Readiness, WithoutAControlPortThereIsNothingToWaitFor) {
  LogCapture logs;
  EXPECT_TRUE(wait_engine_ready(env_.context(), "mihomo", engine_.shared(), 1, 0).has_value());
  EXPECT_FALSE(logs.contains("wait_clash_api_ready"));
}

TEST_F(Readiness, AnEngineEndingDuringTheWaitFailsTheStartWithItsLastWords) {
  // Alive at the life check, gone before its control API would answer.
  const std::string fatal = "level=fatal msg=\"Parse config error: rules[3] bad\"";
  EnvGuard exit_code("ENGINE_DOUBLE_EXIT_CODE", "1");
  EnvGuard exit_after("ENGINE_DOUBLE_EXIT_AFTER_MS", "900");
  EnvGuard delay("ENGINE_DOUBLE_API_DELAY_MS", "600000");
  EnvGuard says("ENGINE_DOUBLE_EXTRA_OUTPUT", fatal);
  LogCapture logs;

  const auto result = engine_.start(env_.context(), start_params(dirs_));

  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind, EngineError::Kind::StartFailed);
  const std::string& text = result.error().text;
  EXPECT_TRUE(text.starts_with("mihomo 启动中退出 (code: 1) | ")) << text;
  EXPECT_NE(text.find(fatal), std::string::npos) << text;
  EXPECT_EQ(state(), EngineState::failed(AdapterError::process_died(1)));
  EXPECT_FALSE(engine_.shared()->lock()->child.has_value());
  EXPECT_TRUE(logs.contains("[mihomo] ❌ 控制面就绪等待中进程已退出 code=1 PID="));
}

TEST_F(Readiness, AnEngineWhoseControllerCannotListenIsNotWaitedFor) {
  // mihomo runs on without its control API; the whole budget would pass.
  const std::string said =
      "level=error msg=\"External controller listen error: listen tcp 127.0.0.1:9090: bind: "
      "address already in use\"";
  EnvGuard delay("ENGINE_DOUBLE_API_DELAY_MS", "600000");
  EnvGuard says("ENGINE_DOUBLE_EXTRA_OUTPUT", said);
  env_.context().timings.ready_budget = std::chrono::hours(1);
  const EngineStartParams params = start_params(dirs_);

  const auto result = engine_.start(env_.context(), params);

  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind, EngineError::Kind::StartFailed);
  const std::string& text = result.error().text;
  EXPECT_TRUE(text.starts_with(fmt::format("Clash API :{} 无法监听 | ", params.api_port))) << text;
  EXPECT_NE(text.find(said), std::string::npos) << text;
  EXPECT_EQ(state(), EngineState::failed(AdapterError::start_failed(
                         fmt::format("Clash API :{} 无法监听", params.api_port))));
  EXPECT_FALSE(engine_.shared()->lock()->child.has_value());
}

TEST_F(Readiness, ThePortGateRescansPortsWithoutAListenerThenDecides) {
  // lsof answers, but nobody listens: rescanned for the gate budget, then
  // no owner and no bind failure lets the engine pass.
  env_.context().tools.lsof = "/bin/true";
  LogCapture logs;
  const std::uint16_t ports[] = {testing::free_port(), 0};
  EXPECT_TRUE(
      fake_connection_gate(env_.context(), "mihomo", ports, engine_.shared(), 4242).has_value());
  EXPECT_TRUE(logs.contains(fmt::format(
      "[mihomo] 端口归属无法判定(探测工具缺失或引擎以 root 运行),放行 ports=[{}, 0]", ports[0])));
}

// The gate as the account of an engine given capabilities runs it: lsof,
// run by that account, sees no holder of the engine's ports (the engine's
// descriptors are closed even to it), while the socket table names that
// account. The ports are the engine's, without waiting for them.
TEST(PortGate, AnEngineGivenCapabilitiesOwnsItsAccountsListenersThatLsofCannotSee) {
  testing_support::CapableEngine engine;
  engine.start();
  if (!engine.skip_reason().empty()) GTEST_SKIP() << engine.skip_reason();
  ASSERT_TRUE(engine.recorded());
  enum class Gate { Owned, PassedUnjudged, Refused };
  const std::uint16_t ports[] = {engine.mixed_port(), engine.api_port()};
  const std::optional<int> gate = testing::as_foreign_account([&] {
    EngineTestContext env;
    env.context().tools.lsof = "/bin/false";  // runs, and names nobody
    MihomoEngine not_spawned;
    LogCapture logs;
    if (!fake_connection_gate(env.context(), "mihomo", ports, not_spawned.shared(), engine.pid())) {
      return static_cast<int>(Gate::Refused);
    }
    return static_cast<int>(logs.contains("端口归属无法判定") ? Gate::PassedUnjudged : Gate::Owned);
  });
  EXPECT_EQ(gate, static_cast<int>(Gate::Owned));
}

}  // namespace
}  // namespace quelt::engine
