/*
 * Checks test_node_delay, which measures one node's delay from its JSON through a Clash-style
 * control API and returns either a delay or the reason none was measured. It also checks
 * clash_delay_with_retry, the retrying request underneath. An engine type without a control API is
 * turned away before the node is read. A poisoned settings lock and an unstartable standby engine
 * each end the call with a reason, and a given port that does not answer falls back to a standby
 * engine.
 */
#include "core/health/node_delay.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/health/delay_test_fixture.h"
#include "support/dead_port.h"
#include "support/env_guard.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using core_testing::node_json;
using testing::EnvGuard;
using testing::LogCapture;

// Holds the cell's plain lock while an exception unwinds, which leaves the cell poisoned for the
// code under test.
void poison(Cell<DelayTestSettings>& cell) {
  try {
    auto held = cell.lock_plain();
    throw std::runtime_error("a task failed while holding the settings");
  } catch (const std::runtime_error&) {
  }
}

class NodeDelayTest : public core_testing::DelayTestBase {};

TEST_F(NodeDelayTest, EachWayOfNotMeasuringHasItsReason) {
  const CoreHandle core = running_core({live_node("live"), closed_node("closed")});
  ASSERT_NE(core, nullptr);
  const std::uint16_t port = session_api_port(*core);
  node::StandardNode shadow_tls = live_node("stls");
  shadow_tls.protocol = node::ShadowTLS{.version = 3, .password = "pw", .host = "h.example"};

  struct Row {
    std::string name;
    std::string node;
    DelayTestSwitch gate;
    std::function<void(DelayTestSettings&)> settings;
    NodeDelayReason expected;
    std::string log;
  };
  const auto keep = [](DelayTestSettings&) {};
  // Each row resets the settings to defaults with the local probe URL and applies one change. It
  // then expects no delay, the row's reason and the row's log line.
  const Row rows[] = {
      {"candidate with tests off", node_json(live_node("live")), DelayTestSwitch::Enabled,
       [](DelayTestSettings& s) { s.enabled = false; }, NodeDelayReason::Disabled,
       "[test_node_delay] OSS delayTest.enabled=false 短路"},
      {"single node with its switch off", node_json(live_node("live")),
       DelayTestSwitch::SingleNodeEnabled,
       [](DelayTestSettings& s) { s.single_node_enabled = false; }, NodeDelayReason::Disabled,
       "[test_node_delay] OSS delayTest.singleNodeEnabled=false 短路"},
      {"trailing garbage", node_json(live_node("live")) + " x", DelayTestSwitch::Enabled, keep,
       NodeDelayReason::NodeUnreadable, "[test_node_delay] 节点解析失败 json_len="},
      {"shadowtls under mihomo", node_json(shadow_tls), DelayTestSwitch::Enabled, keep,
       NodeDelayReason::ProtocolUnsupported,
       "[test_node_delay] node=stls 协议 shadowtls 不受当前引擎支持，跳过"},
      {"refused by its server", node_json(closed_node("closed")), DelayTestSwitch::Enabled, keep,
       NodeDelayReason::ProbeFailed, "[test_node_delay] node=closed URL 测试失败 / 超时"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    use_local_probe(*core, [&](DelayTestSettings& s) {
      s = DelayTestSettings{};
      s.test_url = probe_.url();
      row.settings(s);
    });
    LogCapture logs;
    const NodeDelayOutcome outcome = test_node_delay(*core, row.node, port, row.gate);
    EXPECT_EQ(outcome, (NodeDelayOutcome{.delay_ms = {}, .reason = row.expected}));
    EXPECT_TRUE(logs.contains(row.log));
  }

  // Only the gate's own switch counts: the single-node test runs with the
  // general switch off.
  use_local_probe(*core, [](DelayTestSettings& s) { s.enabled = false; });
  const NodeDelayOutcome single = test_node_delay(*core, node_json(live_node("live")), port,
                                                  DelayTestSwitch::SingleNodeEnabled);
  EXPECT_EQ(single.reason, NodeDelayReason::Measured);
  // value_or(0) makes a missing delay fail this check just as a zero one would.
  EXPECT_GE(single.delay_ms.value_or(0), 1u);
}

TEST_F(NodeDelayTest, XrayIsCheckedBeforeTheNodeIsRead) {
  const CoreHandle core = make_core(
      [](CoreOptions& options) { options.delay_test_engine_type = engine::EngineType::Xray; });
  ASSERT_NE(core, nullptr);
  // The text is not JSON, yet the reason is NoControlApi, not NodeUnreadable: an Xray engine is
  // rejected before the node is parsed.
  EXPECT_EQ(test_node_delay(*core, "not json", 0, DelayTestSwitch::Enabled).reason,
            NodeDelayReason::NoControlApi);
}

TEST_F(NodeDelayTest, APoisonedSettingsLockFailsTheProbeOnly) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  poison(core->cached_delay_test);
  LogCapture logs;
  // The poisoned lock becomes ProbeFailed with the lock error logged, rather than an exception
  // escaping the call.
  EXPECT_EQ(
      test_node_delay(*core, node_json(live_node("live")), 0, DelayTestSwitch::Enabled).reason,
      NodeDelayReason::ProbeFailed);
  EXPECT_TRUE(
      logs.contains("[test_node_delay] cached_delay_test lock 失败: poisoned lock: another "
                    "task failed inside"));
}

TEST_F(NodeDelayTest, AStandbyEngineThatCannotStartMeansNoControlApi) {
  const CoreHandle core = make_core([](CoreOptions& options) {
    // No free port can ever be found, so a standby engine cannot be started.
    options.standby.find_free_port = [](std::uint16_t) { return std::optional<std::uint16_t>(); };
  });
  ASSERT_NE(core, nullptr);
  {
    // With no session API port and no given port, the call has to start a standby engine from this
    // binary, and that start fails.
    auto session = lock_recover(core->session, "session");
    session->binary_path = env_.engine_binary().string();
    session->api_port = 0;
  }
  LogCapture logs;
  EXPECT_EQ(
      test_node_delay(*core, node_json(live_node("live")), 0, DelayTestSwitch::Enabled).reason,
      NodeDelayReason::NoControlApi);
  EXPECT_TRUE(logs.contains(
      "[test_node_delay] 没有可用的引擎 Clash API，测不出 node=live error=engine_start_failed"));
}

TEST_F(NodeDelayTest, ADeadGivenPortFallsBackToAStandbyEngineThatMeasuresReduced) {
  const CoreHandle core = standby_core({live_node("live")});
  ASSERT_NE(core, nullptr);
  // A 150% reduction is capped at 100%, so whatever raw delay the standby engine reports is
  // adjusted to 1 ms.
  use_local_probe(*core, [](DelayTestSettings& s) { s.delay_reduction_percent = 150; });
  LogCapture logs;
  const testing::DeadPort dead;
  // Nothing listens on the given port, so the measurement comes from the standby engine and
  // exactly one success line is logged.
  const NodeDelayOutcome outcome =
      test_node_delay(*core, node_json(live_node("live")), dead.port(), DelayTestSwitch::Enabled);
  EXPECT_EQ(outcome, (NodeDelayOutcome{.delay_ms = 1, .reason = NodeDelayReason::Measured}));
  EXPECT_EQ(logs.find("[test_node_delay] ✅ node=live raw=").size(), 1u);
  EXPECT_TRUE(logs.contains("ms percent=150% adjusted=1ms"));
}

TEST_F(NodeDelayTest, ASecondAttemptThatSucceedsIsReported) {
  // The engine double answers the first delay request with 503, so only the second attempt reaches
  // the probe server.
  EnvGuard first_fails("ENGINE_DOUBLE_SCRIPT", "GET /proxies/live/delay=503");
  const CoreHandle core = running_core({live_node("live")});
  ASSERT_NE(core, nullptr);
  LogCapture logs;
  const NodeDelayOutcome outcome = test_node_delay(
      *core, node_json(live_node("live")), session_api_port(*core), DelayTestSwitch::Enabled);
  EXPECT_EQ(outcome.reason, NodeDelayReason::Measured);
  EXPECT_EQ(logs.find("[测速] 第 2 次尝试成功").size(), 1u);
  EXPECT_EQ(probe_.seen(), 1u);  // the scripted failure never reached the node
}

TEST(ClashDelayWithRetry, ZeroAttemptsSendNothing) {
  testing::HttpServer engine;
  // With attempts 0 the loop never runs: no request reaches the engine and the result is nullopt.
  const DelayProbe probe{
      .node_name = "n", .test_url = "http://127.0.0.1/", .api_port = engine.port(), .attempts = 0};
  EXPECT_EQ(clash_delay_with_retry(probe, {}), std::nullopt);
  EXPECT_TRUE(engine.requests().empty());
}

TEST(ClashDelayWithRetry, PausesBetweenFailuresOnlyAndEndsAtTheFirstDelay) {
  testing::HttpServer engine;
  // Two 503 answers, then a delay of 42. The third attempt ends the loop, so two of the five
  // allowed attempts go unused.
  engine.script("GET", "/proxies/n/delay",
                {testing::Answer::text(503, "{}"), testing::Answer::text(503, "{}"),
                 testing::Answer::text(200, R"({"delay":42})")});
  int attempts = 0;
  int failures = 0;
  const DelayProbe probe{.node_name = "n",
                         .test_url = "http://127.0.0.1/",
                         .api_port = engine.port(),
                         .retry_pause_ms = 1,
                         .attempts = 5};
  // before_attempt fires once per request and after_failure only after each of the two failures.
  // The 1 ms pause keeps the waits between failures short.
  const auto delay = clash_delay_with_retry(
      probe, {}, {.before_attempt = [&] { ++attempts; }, .after_failure = [&] { ++failures; }});
  EXPECT_EQ(delay, 42u);
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(failures, 2);
}

}  // namespace
}  // namespace quelt
