/*
 * Tests the batch speed test: a job is started from a JSON node list, then polled with
 * speed_test_snapshot and speed_test_is_done, or ended with speed_test_cancel. probe_ can hold the
 * delay requests, which makes pending rows and in-flight limits observable. The standby state's
 * busy count shows whether a batch still holds the standby engine. Each test that starts real work
 * ends with wait_batches_ended, so a batch task still running cannot leak into the next test.
 */
#include "core/health/speed_test.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/engine_status.h"
#include "core/health/delay_test_fixture.h"
#include "core/health/speed_test_batch.h"
#include "core/standby_watchdog.h"
#include "foundation/redact.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using core_testing::node_json;
using core_testing::node_list_json;
using testing::LogCapture;

class SpeedTestTest : public core_testing::DelayTestBase {
 protected:
  // Keeps the fixture's defaults but aims at the given Clash API port, with a 1 ms retry pause so
  // failing rows do not slow the test.
  DelayTestParams params_for(QueltCore& core, std::uint16_t api_port) {
    DelayTestParams params = delay_test_params(core);
    params.api_port = api_port;
    params.retry_pause_ms = 1;
    return params;
  }

  // Polls until the job is done (at most 20 s); its last snapshot.
  std::vector<SpeedTestResult> finish(QueltCore& core, const std::string& id) {
    for (int i = 0; i < 2000 && !speed_test_is_done(core, id); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // EXPECT rather than ASSERT, so a job that is still running still returns its snapshot and the
    // caller's checks report what was measured.
    EXPECT_TRUE(speed_test_is_done(core, id));
    return speed_test_snapshot(core, id);
  }

  std::vector<node::StandardNode> twenty_live_nodes() const {
    std::vector<node::StandardNode> nodes;
    for (int i = 0; i < 20; ++i) nodes.push_back(live_node(fmt::format("n{:02}", i)));
    return nodes;
  }

  // Read under the standby state's lock; it is nonzero while any batch task holds the standby
  // engine.
  std::uint32_t standby_users() { return env_.statics().standby_state.lock_plain()->busy; }

  // Waits (at most 10 s) until no batch holds the standby engine: every
  // batch task has ended.
  void wait_batches_ended() {
    for (int i = 0; i < 1000 && standby_users() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(standby_users(), 0u);
  }
};

// Rows keep input order while pending and once done: measurable nodes are measured, and every
// unusable entry gets a row with no delay.
TEST_F(SpeedTestTest, RowsKeepInputOrderFromPendingToMeasuredOrNoDelay) {
  const CoreHandle core = running_core({live_node("live"), closed_node("closed")});
  ASSERT_NE(core, nullptr);
  // Six entries: live, closed, a shadowtls node named stls, an object with no name and an empty
  // protocol, the bare number 7, and live again; both nameless entries come out named "unknown".
  const std::string nodes = fmt::format(
      R"([{},{},{{"name":"stls","protocol":{{"type":"shadowtls"}}}},{{"protocol":{{}}}},7,{}])",
      node_json(live_node("live")), node_json(closed_node("closed")), node_json(live_node("live")));
  // Probes are held so the snapshot below is taken while both "live" rows are still pending.
  probe_.hold();
  LogCapture logs;
  const auto id = speed_test_start(*core, nodes, params_for(*core, session_api_port(*core)));
  ASSERT_TRUE(id.has_value()) << to_string(id.error());
  ASSERT_TRUE(probe_.wait_in_flight(2));  // both "live" rows are being measured

  const auto pending = speed_test_snapshot(*core, *id);
  ASSERT_EQ(pending.size(), 6u);
  EXPECT_EQ(pending[0], (SpeedTestResult{"live", kDelayPending}));
  EXPECT_EQ(pending[5], (SpeedTestResult{"live", kDelayPending}));
  EXPECT_FALSE(speed_test_is_done(*core, *id));

  probe_.release();
  const auto rows = finish(*core, *id);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_TRUE(rows[0].measured());
  EXPECT_EQ(rows[1], (SpeedTestResult{"closed", std::nullopt}));
  EXPECT_EQ(rows[2], (SpeedTestResult{"stls", std::nullopt}));
  EXPECT_EQ(rows[3], (SpeedTestResult{"unknown", std::nullopt}));
  EXPECT_EQ(rows[4], (SpeedTestResult{"unknown", std::nullopt}));
  EXPECT_TRUE(rows[5].measured());
  EXPECT_TRUE(logs.contains("[测速] node=stls 协议 shadowtls 当前引擎不支持，跳过"));
  // The completion line is written exactly once, and its counts are 2 measured and 4 without delay
  // out of 6.
  EXPECT_EQ(logs.find("[测速] 批量完成").size(), 1u);
  EXPECT_TRUE(logs.contains(fmt::format("job={} total=6 success=2 failed=4", *id)));
  EXPECT_TRUE(id->starts_with("st-"));
  // The id is "st-" followed by 36 characters: 3 + 36 = 39.
  EXPECT_EQ(id->size(), 3u + 36u);
  wait_batches_ended();
}

// With concurrency 5, probes are held until five are in flight, so a peak of exactly 5 shows the
// limit is both reached and never passed.
TEST_F(SpeedTestTest, NeverMoreNodesInFlightThanTheConcurrency) {
  const std::vector<node::StandardNode> nodes = twenty_live_nodes();
  const CoreHandle core = running_core(nodes);
  ASSERT_NE(core, nullptr);
  probe_.hold_until_in_flight(5);
  DelayTestParams params = params_for(*core, session_api_port(*core));
  params.concurrency = 5;
  const auto id = speed_test_start(*core, node_list_json(nodes), params);
  ASSERT_TRUE(id.has_value()) << to_string(id.error());
  const auto rows = finish(*core, *id);
  EXPECT_EQ(std::ranges::count_if(rows, [](const auto& row) { return row.measured(); }), 20);
  EXPECT_EQ(probe_.most_in_flight(), 5u);
  EXPECT_EQ(probe_.seen(), 20u);
  wait_batches_ended();
}

// Cancelling drops the job at once: its snapshot is empty and it reads as done, the released
// probes start no new requests, and no completion line is written.
TEST_F(SpeedTestTest, CancelStopsTheBatchWithoutFurtherRequests) {
  const std::vector<node::StandardNode> nodes = twenty_live_nodes();
  const CoreHandle core = running_core(nodes);
  ASSERT_NE(core, nullptr);
  probe_.hold();
  DelayTestParams params = params_for(*core, session_api_port(*core));
  params.concurrency = 2;
  LogCapture logs;
  const auto id = speed_test_start(*core, node_list_json(nodes), params);
  ASSERT_TRUE(id.has_value()) << to_string(id.error());
  ASSERT_TRUE(probe_.wait_in_flight(2));

  EXPECT_TRUE(speed_test_cancel(*core, *id));
  EXPECT_TRUE(speed_test_snapshot(*core, *id).empty());
  EXPECT_TRUE(speed_test_is_done(*core, *id));
  wait_batches_ended();
  probe_.release();
  // Only the two requests that were in flight at the cancel were ever seen.
  EXPECT_EQ(probe_.seen(), 2u);
  // A second cancel misses because the job is already gone, and it logs hit=false with the job id.
  EXPECT_FALSE(speed_test_cancel(*core, *id));
  EXPECT_TRUE(logs.find("[测速] 批量完成").empty());
  EXPECT_TRUE(logs.contains(
      fmt::format("▶ 取消测速 job method=speed_test_cancel job_id={} hit=false", *id)));
}

// An empty list finishes at once with total=0 and sends no probe. The finished job stays in
// speed_test_jobs until a later start registers a new job.
TEST_F(SpeedTestTest, AFinishedJobStaysUntilTheNextStartRegistersOne) {
  const CoreHandle core = running_core({live_node("live")});
  ASSERT_NE(core, nullptr);
  LogCapture logs;
  const auto empty = speed_test_start(*core, "[]", params_for(*core, session_api_port(*core)));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(finish(*core, *empty).empty());
  EXPECT_TRUE(
      logs.contains(fmt::format("[测速] 批量完成 job={} total=0 success=0 failed=0", *empty)));
  EXPECT_EQ(probe_.seen(), 0u);

  // A start that fails prunes nothing; one that registers (even a disabled
  // one) drops the finished job.
  EXPECT_FALSE(speed_test_start(*core, "{", params_for(*core, 0)).has_value());
  EXPECT_EQ(lock_recover(core->speed_test_jobs, "speed_test_jobs")->count(*empty), 1u);
  lock_recover(core->cached_delay_test, "cached_delay_test")->enabled = false;
  const auto disabled = speed_test_start(*core, "not json", params_for(*core, 0));
  ASSERT_TRUE(disabled.has_value());
  EXPECT_EQ(lock_recover(core->speed_test_jobs, "speed_test_jobs")->count(*empty), 0u);
  // An id no longer in speed_test_jobs still reads as done.
  EXPECT_TRUE(speed_test_is_done(*core, *empty));

  // With delay tests disabled, start short-circuits: any input, even text that is not JSON, gives
  // an id of "st-disabled-" plus 36 characters, an empty snapshot, and no use of the standby
  // engine.
  EXPECT_TRUE(disabled->starts_with("st-disabled-"));
  EXPECT_EQ(disabled->size(), 12u + 36u);
  EXPECT_TRUE(speed_test_snapshot(*core, *disabled).empty());
  EXPECT_TRUE(speed_test_is_done(*core, *disabled));
  EXPECT_TRUE(logs.contains("[FFI] speed_test_start OSS delayTest.enabled=false 短路"));
  EXPECT_EQ(standby_users(), 0u);
}

// An Xray delay-test engine is refused with engine_not_running even while delay tests are
// disabled, so that check comes before the disabled short-circuit.
TEST_F(SpeedTestTest, RefusalsBeforeAnyJob) {
  const CoreHandle xray = make_core(
      [](CoreOptions& options) { options.delay_test_engine_type = engine::EngineType::Xray; });
  ASSERT_NE(xray, nullptr);
  lock_recover(xray->cached_delay_test, "cached_delay_test")->enabled = false;
  const auto refused = speed_test_start(*xray, "[]", params_for(*xray, 0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CoreError::from_code("engine_not_running"));

  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  LogCapture logs;
  // A JSON object is not a node array: start fails with internal_serialize_failed and logs its
  // length and a head with credential fields redacted, so the password value never reaches the
  // log.
  const std::string object = R"({"password":"s3cret"})";
  const auto not_array = speed_test_start(*core, object, params_for(*core, 0));
  ASSERT_FALSE(not_array.has_value());
  EXPECT_EQ(not_array.error().code, "internal_serialize_failed");
  EXPECT_TRUE(logs.contains(fmt::format(
      "[FFI] speed_test_start: nodes_json 解析失败 len={}b err=invalid type: map, expected a "
      "sequence head={}",
      object.size(), redact_credential_fields(object))));
  EXPECT_FALSE(logs.contains("s3cret"));
  EXPECT_TRUE(lock_recover(core->speed_test_jobs, "speed_test_jobs")->empty());
}

// While a job holds the standby engine (busy = 1), an idle pass dated 2 h ahead with a 1 ms idle
// limit still keeps watching and leaves the engine active.
TEST_F(SpeedTestTest, TheStandbyEngineOutlivesItsIdleLimitWhileAJobRuns) {
  const CoreHandle core = standby_core({live_node("live")});
  ASSERT_NE(core, nullptr);
  probe_.hold();
  const auto id =
      speed_test_start(*core, node_list_json({live_node("live")}), params_for(*core, 0));
  ASSERT_TRUE(id.has_value()) << to_string(id.error());
  ASSERT_TRUE(probe_.wait_in_flight(1));
  EXPECT_EQ(standby_users(), 1u);

  const auto long_after = std::chrono::steady_clock::now() + std::chrono::hours(2);
  EXPECT_EQ(standby_idle_pass(env_.statics(), long_after, std::chrono::milliseconds(1)),
            IdlePassOutcome::KeepWatching);
  EXPECT_TRUE(env_.statics().standby_state.lock_plain()->active);

  probe_.release();
  EXPECT_TRUE(finish(*core, *id).front().measured());
  wait_batches_ended();
}

// A standby engine started for node "a" alone is restarted for a batch of "a" and "b", and the
// engine status is still Standby afterwards.
TEST_F(SpeedTestTest, AStandbyEngineOfAnotherNodeSetIsRestartedForTheBatch) {
  const CoreHandle core = standby_core({live_node("a")});
  ASSERT_NE(core, nullptr);
  const auto first =
      speed_test_start(*core, node_list_json({live_node("a")}), params_for(*core, 0));
  ASSERT_TRUE(first.has_value()) << to_string(first.error());
  EXPECT_TRUE(finish(*core, *first).front().measured());

  LogCapture logs;
  const auto second = speed_test_start(*core, node_list_json({live_node("a"), live_node("b")}),
                                       params_for(*core, 0));
  ASSERT_TRUE(second.has_value()) << to_string(second.error());
  const auto rows = finish(*core, *second);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[1].measured());  // "b" is known only to the restarted engine
  EXPECT_TRUE(logs.contains("[测速] 待机引擎的节点集与本次不符，换一份重起"));
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Standby);
  wait_batches_ended();
}

// Zero numeric fields take the defaults 200 ms pause, 6000 ms timeout, concurrency 10 and 2
// retries, and a blank URL takes kDefaultDelayTestUrl. Nonzero values, the port and the method
// pass through unchanged, and engine_type stays unset.
TEST(MergeDelayTestParams, ZerosAndABlankUrlTakeTheDefaults) {
  core_testing::TestCoreEnv env;
  const CoreHandle core = env.create();
  ASSERT_NE(core, nullptr);
  DelayTestParams given{.test_url = " \t",
                        .retry_pause_ms = 0,
                        .timeout_ms = 0,
                        .concurrency = 0,
                        .retry_attempts = 0,
                        .reduction_percent = 30,
                        .api_port = 7,
                        .method_type = DelayTestMethod::Ping};
  const BatchTestParams merged = merge_delay_test_params(*core, given);
  EXPECT_EQ(merged.test_url, kDefaultDelayTestUrl);
  EXPECT_EQ(merged.retry_pause_ms, 200u);
  EXPECT_EQ(merged.timeout_ms, 6000u);
  EXPECT_EQ(merged.concurrency, 10u);
  EXPECT_EQ(merged.retry_attempts, 2u);
  EXPECT_EQ(merged.reduction_percent, 30u);
  EXPECT_EQ(merged.api_port, 7);
  EXPECT_EQ(merged.method_type, DelayTestMethod::Ping);
  EXPECT_FALSE(merged.engine_type.has_value());

  // A URL with a leading space also comes out equal to kDefaultDelayTestUrl.
  given.test_url = " http://www.gstatic.com/generate_204";
  EXPECT_EQ(merge_delay_test_params(*core, given).test_url, kDefaultDelayTestUrl);
}

}  // namespace
}  // namespace quelt
