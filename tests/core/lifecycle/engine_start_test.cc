/*
 * Drives engine_start_entry end to end against the test environment's engine binary. Each test
 * checks the engine status, the session record, and the step breadcrumbs and tags in telemetry,
 * plus what stays untouched on refusal. make_core builds each core with short start timings, a
 * plain GroupStateSeam, and an optional pre-proxy seam and crash circuit; request picks free ports
 * for a two-node list. A start changes process-wide state (the API port hint, the remote rule
 * snapshot and the disabled reason), which TearDown resets after every test. The failures covered
 * are busy ports, stale engines, an open crash circuit, a failing control API, remote-rule retries
 * and unusable node lists.
 */
#include "core/lifecycle/engine_start.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/lifecycle/engine_start_entry.h"
#include "core/lifecycle/engine_start_progress.h"
#include "core/lifecycle/engine_status.h"
#include "core/started_core.h"
#include "engine/api_port_hint.h"
#include "engine/engine_fixture.h"
#include "foundation/process_slots.h"
#include "node/standard_node.h"
#include "platform/net.h"
#include "rules/remote_rule_state.h"
#include "support/engine_stand_in.h"
#include "support/env_guard.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::EnvGuard;
using testing::LogCapture;

using core_testing::node_list_json;
using core_testing::ss_node;

// A pre-proxy seam that records each call in order, offers one integration node named pre and
// reports standalone port 40000.
class RecordingPreProxy final : public PreProxySeam {
 public:
  std::vector<node::StandardNode> integration_nodes() override { return {ss_node("pre")}; }
  std::uint16_t standalone_port() override { return 40000; }
  void prepare_integration() override { calls.push_back("prepare_integration"); }
  void mark_integrated(std::uint16_t port, QueltCore&) override {
    calls.push_back("mark_integrated " + std::to_string(port));
  }
  void switch_to_standalone(QueltCore&) override { calls.push_back("switch_to_standalone"); }
  void abandon_integration() override { calls.push_back("abandon_integration"); }
  std::vector<std::string> calls;
};

class EngineStartTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Process-wide values a start may change.
    engine::set_api_port_hint(0);
    rules::set_remote_rule_snapshot({}, rules::RemoteRuleMode::Merge);
    *lock_recover(remote_rule_disabled_slot(), kRemoteRuleDisabledLockName) = "";
  }

  // The pre-proxy and the circuit replace the core's defaults only when given; the life check
  // waits 200 ms unless a test passes a longer delay.
  CoreHandle make_core(std::shared_ptr<PreProxySeam> pre_proxy = {},
                       engine::CrashCircuit* circuit = nullptr,
                       std::chrono::milliseconds life_check = std::chrono::milliseconds(200)) {
    return env_.create([&](CoreOptions& options) {
      // The tests set the remote rule snapshot themselves: the core's own
      // group state would refresh it from the (empty) sources first.
      options.group_state = std::make_shared<GroupStateSeam>();
      if (pre_proxy) options.pre_proxy = std::move(pre_proxy);
      if (circuit) options.crash_circuit = circuit;
      options.engine_timings.life_check_delay = life_check;
      // A 500 ms readiness wait polled every 50 ms gives ten polls, so failing starts end quickly.
      options.engine_start_timings = {.api_ready_timeout = std::chrono::milliseconds(500),
                                      .api_ready_poll = std::chrono::milliseconds(50),
                                      .stale_kill_pause = std::chrono::milliseconds(10),
                                      .param_change_pause = std::chrono::milliseconds(10)};
    });
  }

  EngineStartRequest request() const {
    // Each call asks free_port again for both ports.
    return {.nodes_json = node_list_json({ss_node("n1"), ss_node("n2")}),
            .binary_path = env_.engine_binary().string(),
            .mixed_port = testing::free_port(),
            .api_port = testing::free_port()};
  }

  // The engine_start breadcrumbs of the test thread's scope, in order.
  std::vector<std::string> start_breadcrumbs() {
    std::vector<std::string> messages;
    const json::Value event = env_.telemetry().scope_snapshot();
    // A scope with no breadcrumbs has no such key, so the list stays empty.
    if (!event.contains("breadcrumbs")) return messages;
    for (const json::Value& crumb : event["breadcrumbs"]["values"]) {
      if (crumb.value("category", "") == "engine_start") messages.push_back(crumb["message"]);
    }
    return messages;
  }

  // Publishes a snapshot with one remote rule source, as the refresh would.
  static void merge_one_remote_rule() {
    rules::RemoteRuleSnapshotEntry entry;
    entry.body = "DOMAIN,a.example";
    rules::set_remote_rule_snapshot({entry}, rules::RemoteRuleMode::Merge);
  }

  // The start's step breadcrumbs, then its closing one for `success`.
  void expect_steps(bool success, const std::vector<std::string>& steps) {
    auto crumbs = start_breadcrumbs();
    ASSERT_FALSE(crumbs.empty());
    // Elapsed time differs from run to run, so only the closing crumb's prefix is compared before
    // that crumb is dropped.
    EXPECT_TRUE(crumbs.back().starts_with(fmt::format("complete success={} elapsed_ms=", success)))
        << crumbs.back();
    crumbs.pop_back();
    EXPECT_EQ(crumbs, steps);
  }

  json::Value tags() { return env_.telemetry().scope_snapshot()["tags"]; }

  static std::size_t count_lines(const LogCapture& logs, std::string_view part) {
    const auto lines = logs.lines();
    // A line counts once, however often part occurs in it.
    return static_cast<std::size_t>(std::ranges::count_if(
        lines, [&](const std::string& line) { return line.find(part) != std::string::npos; }));
  }

  // An engine that reads its configuration, prints `words` and exits with 1.
  // Its name tells the start which engine it is.
  std::filesystem::path dying_engine(std::string_view words) const {
    const std::filesystem::path dir = env_.dir().path() / "dying";
    std::filesystem::create_directories(dir);
    const std::filesystem::path program = dir / "mihomo";
    // cat drains standard input before the words are printed.
    std::ofstream(program) << fmt::format("#!/bin/sh\ncat >/dev/null\necho '{}'\nexit 1\n", words);
    // owner_all includes the execute bit that the start needs in order to run the program.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program;
  }

  // Outlives the cores of env_.
  engine::CrashCircuit open_circuit_{[] { return std::uint64_t{1'000'000}; }};
  core_testing::TestCoreEnv env_;
};

TEST_F(EngineStartTest, StartsTheStandInAndTracesItsSteps) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  const EngineStartRequest wanted = request();

  const auto started = engine_start_entry(*core, wanted);
  ASSERT_TRUE(started.has_value()) << to_string(started.error());

  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Running);
  // Steps 4, 5, 6, 8 and 9 leave no breadcrumb on this path.
  expect_steps(true, {"step 1/13: entry", "step 2/13: parse_nodes",
                      "step 3/13: resolve_custom_exit", "step 7/13: acquire_write_lock",
                      "step 10/13: start_with_nodes", "step 11/13: wait_clash_api_ready",
                      "step 12/13: post_start_replay", "step 13/13: complete"});
  EXPECT_FALSE(engine_start_progress.in_progress.load());

  const json::Value engine_tags = tags();
  EXPECT_EQ(engine_tags["engine.running"], "true");
  EXPECT_EQ(engine_tags["engine.type"], "mihomo");
  EXPECT_EQ(engine_tags["engine.mode"], "rule");

  // The session keeps the request's nodes, binary path and ports exactly as given.
  const EngineSession session = *lock_recover(core->session, "session");
  EXPECT_EQ(session.nodes_json, wanted.nodes_json);
  EXPECT_EQ(session.binary_path, wanted.binary_path);
  EXPECT_EQ(session.mixed_port, wanted.mixed_port);
  EXPECT_EQ(session.api_port, wanted.api_port);
  // The start publishes its API port as the process-wide hint, which TearDown resets.
  EXPECT_EQ(engine::api_port_hint(), wanted.api_port);
}

TEST_F(EngineStartTest, BusyPortsMoveUpWithAWarning) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  EngineStartRequest wanted = request();
  // Holding both requested ports on loopback makes the start move each one to a higher port.
  auto mixed_holder = net::Listener::bind(net::SocketAddress::loopback_v4(wanted.mixed_port), 4);
  auto api_holder = net::Listener::bind(net::SocketAddress::loopback_v4(wanted.api_port), 4);
  ASSERT_TRUE(mixed_holder && api_holder);

  LogCapture logs;
  const auto started = engine_start_entry(*core, wanted);
  ASSERT_TRUE(started.has_value()) << to_string(started.error());

  const EngineSession session = *lock_recover(core->session, "session");
  EXPECT_GT(session.mixed_port, wanted.mixed_port);
  EXPECT_GT(session.api_port, wanted.api_port);
  // The two moved ports differ from each other.
  EXPECT_NE(session.mixed_port, session.api_port);
  EXPECT_TRUE(logs.contains(
      fmt::format("[QueltCore] 默认端口被占，本次改用 mixed={} api={}（原 {} / {}）",
                  session.mixed_port, session.api_port, wanted.mixed_port, wanted.api_port)));
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Running);
}

// A taken port first ends the engines of the start's folder, with SIGKILL
// before anything else reaches them; the same file run for a folder of its
// own keeps running.
TEST_F(EngineStartTest, ATakenPortKillsTheFoldersEnginesAndNoOtherRunOfTheSameFile) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  const EngineStartRequest wanted = request();
  auto mixed_holder = net::Listener::bind(net::SocketAddress::loopback_v4(wanted.mixed_port), 4);
  ASSERT_TRUE(mixed_holder);
  // One engine runs in the start's own mihomo folder; the other runs from the same binary in a
  // folder of its own.
  const std::filesystem::path folder = env_.data_dir() / "mihomo";
  std::filesystem::create_directories(folder);
  testing::EngineStandIn stale(folder);
  auto own_service =
      testing::engine_awaiting_config(env_.engine_binary(), env_.dir() / "own-mihomo");
  ASSERT_TRUE(stale.started() && own_service);

  const auto started = engine_start_entry(*core, wanted);

  ASSERT_TRUE(started.has_value()) << to_string(started.error());
  const std::optional<process::ExitStatus> ended = stale.wait_exit();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal(), SIGKILL);
  // try_wait giving nullopt means the other run is still alive.
  EXPECT_EQ(own_service->try_wait().value(), std::nullopt);
}

TEST_F(EngineStartTest, AnOpenCrashCircuitRefusesBeforeAnythingIsRecorded) {
  // Five crashes open the circuit before the core is even built.
  for (int crash = 0; crash < 5; ++crash) open_circuit_.record_crash();
  const CoreHandle core = make_core({}, &open_circuit_);
  ASSERT_NE(core, nullptr);
  const std::uint32_t step_before = engine_start_progress.step_id.load();

  const auto refused = engine_start_entry(*core, request());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CoreError::with_params("engine_start_retries_exhausted", {"30"}));
  // The refusal comes before step 1: there is no breadcrumb, the step id is unchanged and no nodes
  // are stored in the session.
  EXPECT_TRUE(start_breadcrumbs().empty());
  EXPECT_EQ(engine_start_progress.step_id.load(), step_before);
  EXPECT_EQ(lock_recover(core->session, "session")->nodes_json, std::nullopt);
}

TEST_F(EngineStartTest, AControlApiThatFailsAfterReadinessStopsTheEngineAndRollsBack) {
  auto pre_proxy = std::make_shared<RecordingPreProxy>();
  const CoreHandle core = make_core(pre_proxy);
  ASSERT_NE(core, nullptr);
  // The engine's own readiness wait gets its answer; every later GET
  // /proxies fails.
  std::string script = "GET /proxies=200";
  for (int i = 0; i < 60; ++i) script += ",503";
  // EnvGuard puts the variable back once the test ends.
  EnvGuard failing("ENGINE_DOUBLE_SCRIPT", script);
  const EngineStartRequest wanted = request();

  LogCapture logs;
  // Readiness passes, and the later failing /proxies answers make the start fail after the engine
  // is already up.
  const auto failed = engine_start_entry(*core, wanted);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CoreError::from_code("engine_start_failed"));

  // The rollback stops the engine and marks it not running. It also puts the pre-proxy back to
  // standalone after having integrated it.
  EXPECT_EQ(core->read_engine()->state(), engine::EngineState::idle());
  EXPECT_EQ(tags()["engine.running"], "false");
  EXPECT_TRUE(logs.contains(fmt::format(
      "[QueltCore] engine_start 收尾判失败,停引擎: Clash API :{} 未就绪", wanted.api_port)));
  EXPECT_EQ(pre_proxy->calls,
            (std::vector<std::string>{"prepare_integration", "mark_integrated 40001",
                                      "switch_to_standalone"}));
  EXPECT_TRUE(logs.contains("[QueltCore] 主引擎启动失败：回滚前置代理集成标记，恢复独立前置代理"));

  // Step 6 comes between steps 2 and 3, and the failed start never reaches step 12.
  expect_steps(false, {"step 1/13: entry", "step 2/13: parse_nodes",
                       "step 6/13: pre_proxy_integrate", "step 3/13: resolve_custom_exit",
                       "step 7/13: acquire_write_lock", "step 10/13: start_with_nodes",
                       "step 11/13: wait_clash_api_ready", "step 13/13: complete"});
  // The failed start still describes itself in the session.
  EXPECT_EQ(lock_recover(core->session, "session")->api_port, wanted.api_port);
}

// With remote rules merged, a failed start is tried once more without them,
// unless the engine's own words name a TUN failure. Those words reach the
// failure only when the engine is found dead at the life check, so the engine
// here is a shell program that dies at once: the sanitized stand-in can still
// be starting up at that moment on a loaded machine.
TEST_F(EngineStartTest, RetriesWithoutRemoteRulesOnlyWhenTheyMayBeTheCause) {
  // The life check ends at the engine's exit: the dying engine is judged by
  // its words however long the machine takes to run it.
  const CoreHandle core = make_core({}, nullptr, std::chrono::hours(1));
  ASSERT_NE(core, nullptr);
  struct Case {
    std::string_view engine_says;
    std::size_t starts;
    std::string_view log_line;
    std::string_view disabled_reason;
  };
  // With no words, the start runs twice, the second time without remote rules, and records a
  // reason. Words naming TUN or a port in use stop it after one start, with no reason recorded.
  const std::vector<Case> cases = {
      {"", 2, "[engine_start] 疑似远程规则致启动失败，摘掉后重试一次",
       "ui_rrule_reason_engine_reject"},
      {"tun_iface_not_up(Meta)", 1, "[engine_start] TUN 失败与远程规则无关，不做摘除重试", ""},
      {"listen tcp :7890: bind: address already in use", 1,
       "[engine_start] 端口被占用与远程规则无关，不做摘除重试", ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.engine_says);
    // Each row publishes the rule again and clears any reason that the previous row set.
    merge_one_remote_rule();
    *lock_recover(remote_rule_disabled_slot(), kRemoteRuleDisabledLockName) = "";
    EngineStartRequest wanted = request();
    wanted.binary_path = dying_engine(row.engine_says).string();

    LogCapture logs;
    const auto failed = engine_start_entry(*core, wanted);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "engine_start_failed");
    // The number of start_with_nodes log lines counts how many times the engine was started.
    EXPECT_EQ(count_lines(logs, "[EngineManager] start_with_nodes: engine="), row.starts);
    EXPECT_TRUE(logs.contains(row.log_line));
    EXPECT_EQ(remote_rule_disabled_reason(), row.disabled_reason);
  }
}

TEST_F(EngineStartTest, NodeListsWithoutUsableNodesStartNothing) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  struct Case {
    std::string nodes_json;
    std::string code;
    std::string call_site;  // of the node-JSON report; empty: none
  };
  // Empty, blank or [] lists fail with engine_nodes_empty and no telemetry event. Broken JSON
  // fails with internal_serialize_failed and one event, whose call site tells whether it was read
  // as an object or an array; a leading space still reads as an array.
  const std::vector<Case> cases = {
      {"[]", "engine_nodes_empty", ""},
      {"  \n", "engine_nodes_empty", ""},
      {"", "engine_nodes_empty", ""},
      {"{\"id\":", "internal_serialize_failed", "engine_start.single"},
      {" [{\"id\":\"a\"}]", "internal_serialize_failed", "engine_start.array"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.nodes_json);
    // Events are counted per row, since earlier rows add to the same telemetry.
    const std::size_t events_before = env_.telemetry().events().size();
    EngineStartRequest wanted = request();
    wanted.nodes_json = row.nodes_json;
    const auto failed = engine_start_entry(*core, wanted);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), CoreError::from_code(row.code));
    const auto events = env_.telemetry().events();
    if (row.call_site.empty()) {
      EXPECT_EQ(events.size(), events_before);
    } else {
      ASSERT_EQ(events.size(), events_before + 1);
      EXPECT_EQ(events.back()["tags"]["node_json.call_site"], row.call_site);
    }
    // Even these early failures end with a closing success=false breadcrumb.
    EXPECT_TRUE(start_breadcrumbs().back().starts_with("complete success=false"));
  }
  // No row left an engine running.
  EXPECT_EQ(core->read_engine()->state(), engine::EngineState::idle());
}

}  // namespace
}  // namespace quelt
