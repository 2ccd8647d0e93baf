/*
 * Tests run_health_check, which returns a report plus, when the current node is down, either a
 * switch plan or a fault context for node_health_check to act on. It also tests reduce_delay,
 * which lowers the delay a report shows. The fixture runs each check on the core's runtime with a
 * stop token and builds options from the probe URL and the session's control API port. The cases
 * cover a missing port, /proxies snapshot retries, the caller's node hint, batch fallback probing
 * and the total deadline. A bare report holding only the current node is the shape of a skipped
 * check throughout.
 */
#include "core/health/node_health.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/health/health_fixture.h"
#include "core/quelt_core.h"
#include "support/env_guard.h"
#include "support/log_capture.h"

namespace quelt::core_testing {
namespace {

// The largest 32-bit value, which reduce_delay passes through unchanged.
constexpr std::uint32_t kNoDelay = std::numeric_limits<std::uint32_t>::max();

// The share taken off is the delay times the percent over 100, rounded half up, and the result
// never drops below 1. For example, 200 at 30% loses 60 and gives 140. 3 at 50% loses round(1.5) =
// 2 and gives 1. A zero delay, or a share larger than the delay as in 200 at 150%, still gives 1.
TEST(ReduceDelay, TakesTheRoundedShareOffAndKeepsAtLeastOne) {
  struct Case {
    std::uint32_t delay;
    std::uint32_t percent;
    std::uint32_t reduced;
  };
  const Case cases[] = {
      {200, 30, 140}, {200, 20, 160},           {1, 50, 1}, {0, 20, 1}, {200, 150, 1},
      {200, 0, 200},  {kNoDelay, 30, kNoDelay}, {3, 50, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.delay) + "@" + std::to_string(c.percent));
    EXPECT_EQ(reduce_delay(c.delay, c.percent), c.reduced);
  }
}

class NodeHealthTest : public HealthTest {
 protected:
  // Options without a hint make the check read the current node from the control plane's own
  // selection.
  HealthCheckOptions options_for(QueltCore& core, std::optional<std::string> hint = {}) {
    return HealthCheckOptions{
        .test_url = probe_url(), .node_hint = std::move(hint), .api_port = session_api_port(core)};
  }
  // The check must yield an outcome; a missing one fails the test and comes back as an empty
  // outcome so later expectations still run.
  static HealthCheckOutcome check(QueltCore& core, HealthCheckOptions options) {
    auto outcome = core.runtime().block_on(
        [&](std::stop_token stop) { return run_health_check(core, std::move(options), stop); });
    EXPECT_TRUE(outcome.has_value());
    return outcome ? std::move(*outcome) : HealthCheckOutcome{};
  }
  static NodeHealthReport skip(std::string current) {
    return NodeHealthReport{.current = std::move(current)};
  }
};

// Port 0 ends the check before any request. The hint becomes the current node as given, without
// trimming, and the outcome carries neither a plan nor a fault context.
TEST_F(NodeHealthTest, SkipsAtOnceWithoutAControlApiPort) {
  CoreHandle core = make_core();
  testing::LogCapture log;
  const HealthCheckOutcome outcome =
      check(*core, HealthCheckOptions{.node_hint = " HK-01 ", .api_port = 0});
  EXPECT_EQ(outcome.report, skip(" HK-01 "));
  EXPECT_FALSE(outcome.switch_plan || outcome.fault_context);
  EXPECT_TRUE(log.contains("[NodeHealth] 无可用 Clash API 端口，跳过健康检查"));
}

// After the two readiness polls, the next two /proxies answers are 503. Two failures are logged,
// the second as attempt=2, and the check then succeeds on the next try.
TEST_F(NodeHealthTest, RetriesTheSnapshotTwiceThenChecks) {
  // The first two answers go to the engine start's two readiness polls.
  testing::EnvGuard script("ENGINE_DOUBLE_SCRIPT", "GET /proxies=200,200,503,503");
  CoreHandle core = health_core({live_node("a"), live_node("b")});
  ASSERT_NE(core, nullptr);
  testing::LogCapture log;
  const HealthCheckOutcome outcome = check(*core, options_for(*core));
  const auto failures = log.find("[NodeHealth] /proxies 拉取失败");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(testing::LogCapture::render_line(failures[1]),
            "DEBUG proxy_ffi::quelt_core::node_health: [NodeHealth] /proxies 拉取失败 port=" +
                std::to_string(session_api_port(*core)) + " attempt=2");
  EXPECT_TRUE(outcome.report.ok);
  EXPECT_EQ(outcome.report.current, "a");
}

// A 200 ms deadline leaves room for only the first failed fetch. The check then reports the
// control plane unreachable and skips with the hint as current.
TEST_F(NodeHealthTest, NoSecondSnapshotAttemptPastTheDeadline) {
  testing::EnvGuard script("ENGINE_DOUBLE_SCRIPT", "GET /proxies=200,200,503,503,503");
  CoreHandle core = health_core({live_node("a")});
  ASSERT_NE(core, nullptr);
  HealthCheckOptions options = options_for(*core, "a");
  options.total_deadline = std::chrono::milliseconds(200);
  testing::LogCapture log;
  EXPECT_EQ(check(*core, options).report, skip("a"));
  EXPECT_EQ(log.find("[NodeHealth] /proxies 拉取失败").size(), 1u);
  EXPECT_TRUE(log.contains("[NodeHealth] 控制面不可达，跳过健康检查 port="));
}

// A hint is trimmed and used only when the main group lists it. "ghost" is refused with a log, and
// the control plane's selection, "a", is used instead.
TEST_F(NodeHealthTest, TheCallersNodeCountsWhenTheGroupListsIt) {
  CoreHandle core = health_core({live_node("a"), live_node("b")});
  ASSERT_NE(core, nullptr);
  struct Case {
    std::optional<std::string> hint;
    std::string current;
    bool hint_refused;
  };
  const Case cases[] = {{" b ", "b", false}, {"ghost", "a", true}, {std::nullopt, "a", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint.value_or("-"));
    testing::LogCapture log;
    EXPECT_EQ(check(*core, options_for(*core, c.hint)).report.current, c.current);
    EXPECT_EQ(log.contains("[NodeHealth] 壳给的当前节点不在主组成员里，改以控制面 now 为准 "
                           "hint=ghost"),
              c.hint_refused);
  }
}

// A 100% reduction takes the whole delay off, so the floor of 1 is what gets reported.
TEST_F(NodeHealthTest, AnAnsweringNodeReportsItsReducedDelay) {
  CoreHandle core = health_core({live_node("a")});
  ASSERT_NE(core, nullptr);
  HealthCheckOptions options = options_for(*core);
  options.reduction_percent = 100;
  const HealthCheckOutcome outcome = check(*core, options);
  EXPECT_EQ(outcome.report, (NodeHealthReport{.current = "a",
                                              .switched_to = {},
                                              .fault = {},
                                              .delay_ms = 1,
                                              .tested = 1,
                                              .alive = 1,
                                              .ok = true}));
  EXPECT_FALSE(outcome.switch_plan || outcome.fault_context);
}

// With delay tests off, only the current node is probed, so tested is 1 and alive is 0. The fault
// context has no alive nodes and is produced only without auto-switch. A group with no other
// member reaches the fallback step with zero candidates and gives the same empty context.
TEST_F(NodeHealthTest, ADownNodeWithoutFallbackCarriesAnEmptyFaultContext) {
  // Delay tests switched off, or no other member to probe.
  CoreHandle core = health_core({dead_node("down"), live_node("up")});
  ASSERT_NE(core, nullptr);
  for (const bool auto_switch : {false, true}) {
    SCOPED_TRACE(auto_switch);
    HealthCheckOptions options = options_for(*core);
    options.delay_test_enabled = false;
    options.auto_switch = auto_switch;
    const HealthCheckOutcome outcome = check(*core, options);
    EXPECT_EQ(outcome.report, (NodeHealthReport{.current = "down", .tested = 1}));
    EXPECT_FALSE(outcome.switch_plan);
    EXPECT_EQ(outcome.fault_context.has_value(), !auto_switch);
    if (outcome.fault_context) {
      EXPECT_EQ(*outcome.fault_context, (FaultContext{.group = "PROXY", .node = "down"}));
    }
  }

  CoreHandle alone = health_core({dead_node("down")});
  ASSERT_NE(alone, nullptr);
  testing::LogCapture log;
  const HealthCheckOutcome outcome = check(*alone, options_for(*alone));
  EXPECT_EQ(outcome.report, (NodeHealthReport{.current = "down", .tested = 1}));
  EXPECT_EQ(outcome.fault_context, (FaultContext{.group = "PROXY", .node = "down"}));
  EXPECT_TRUE(
      log.contains("[NodeHealth] 当前节点不可用，开始批量兜底测速 group=PROXY node=down "
                   "candidates=0 total=0"));
}

// Two other members are probed and one answers. With auto-switch the outcome proposes that member
// and carries no fault context. The report keeps the down node as current, shows the target's
// reduced delay, and leaves switched_to empty until node_health_check applies the plan.
TEST_F(NodeHealthTest, WithAutoSwitchTheFastestAnsweringMemberIsProposed) {
  CoreHandle core = health_core({dead_node("down"), dead_node("also-down"), live_node("up")});
  ASSERT_NE(core, nullptr);
  HealthCheckOptions options = options_for(*core);
  options.auto_switch = true;
  options.reduction_percent = 100;
  const HealthCheckOutcome outcome = check(*core, options);
  EXPECT_EQ(outcome.switch_plan, (SwitchPlan{.group = "PROXY", .target = "up"}));
  EXPECT_EQ(outcome.report,
            (NodeHealthReport{.current = "down", .delay_ms = 1, .tested = 2, .alive = 1}));
  EXPECT_FALSE(outcome.fault_context);
}

// The hint "down" is accepted because the group lists it, while the control plane's selection is
// "up". Since "up" is also the fastest answering member, no switch is proposed. The report records
// one member tested and one alive but no delay.
TEST_F(NodeHealthTest, NoSwitchWhenTheFastestIsTheGroupsOwnSelection) {
  CoreHandle core = health_core({live_node("up"), dead_node("down")});
  ASSERT_NE(core, nullptr);
  HealthCheckOptions options = options_for(*core, "down");
  options.auto_switch = true;
  testing::LogCapture log;
  const HealthCheckOutcome outcome = check(*core, options);
  EXPECT_FALSE(outcome.switch_plan);
  EXPECT_EQ(outcome.report, (NodeHealthReport{.current = "down", .tested = 1, .alive = 1}));
  EXPECT_TRUE(log.contains("[NodeHealth] 最快可用节点就是当前选中，不发切换 group=PROXY node=up"));
}

// Without auto-switch, every answering member goes into the fault context with its reduced delay,
// here 1 ms each.
TEST_F(NodeHealthTest, WithoutAutoSwitchTheAnsweringMembersGoToTheFaultContext) {
  CoreHandle core = health_core({dead_node("down"), live_node("up-1"), live_node("up-2")});
  ASSERT_NE(core, nullptr);
  HealthCheckOptions options = options_for(*core);
  options.reduction_percent = 100;
  const HealthCheckOutcome outcome = check(*core, options);
  EXPECT_EQ(outcome.report, (NodeHealthReport{.current = "down", .tested = 2, .alive = 2}));
  ASSERT_TRUE(outcome.fault_context);
  ASSERT_EQ(outcome.fault_context->alive_nodes.size(), 2u);
  for (const ProbeHit& hit : outcome.fault_context->alive_nodes) EXPECT_EQ(hit.delay_ms, 1u);
}

// The probe target holds every request open, so no probe finishes before the 400 ms deadline. When
// checking the current node, the deadline turns the check into a skip.
TEST_F(NodeHealthTest, TheDeadlineEndsAHeldProbeAsASkip) {
  testing::HttpServer held;
  testing::Answer stalled = testing::Answer::text(200, "");
  stalled.stall = true;
  held.answer("GET", "/generate_204", stalled);
  CoreHandle core = health_core({live_node("up"), dead_node("down")});
  ASSERT_NE(core, nullptr);

  HealthCheckOptions current = options_for(*core);
  current.test_url = held.url("/generate_204");
  current.total_deadline = std::chrono::milliseconds(400);
  testing::LogCapture log;
  EXPECT_EQ(check(*core, current).report, skip("up"));
  EXPECT_TRUE(log.contains("[NodeHealth] 总时限到，当前节点还没测出结果，本次跳过"));

  // With the dead node as the hint, the deadline arrives during the fallback batch with nothing
  // tested. The result is a skip with no fault context, so no notice can follow.
  HealthCheckOptions fallback = current;
  fallback.node_hint = "down";
  const HealthCheckOutcome outcome = check(*core, fallback);
  EXPECT_EQ(outcome.report, skip("down"));
  EXPECT_FALSE(outcome.fault_context);
  EXPECT_TRUE(log.contains("[NodeHealth] 总时限到，按已测结果收敛 tested=0 alive=0"));
  EXPECT_TRUE(log.contains("[NodeHealth] 总时限到且未测出可用节点，本次按跳过回"));
}

}  // namespace
}  // namespace quelt::core_testing
