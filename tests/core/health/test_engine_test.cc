/*
 * Tests the helpers that prepare a speed test: the Xray refusal, the campus pass that publishes
 * resolved hosts, and resolve_test_api_port, which keeps a given Clash API port only if it answers
 * and otherwise falls back to a standby engine. The TUN flag and the campus probe cache are
 * process-wide, so TearDown resets both before the base teardown to keep them from leaking into
 * later tests.
 */
#include "core/health/test_engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/lifecycle/engine_status.h"
#include "core/health/delay_test_fixture.h"
#include "engine/campus_probe.h"
#include "engine/tun_mode_flag.h"
#include "support/dead_port.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using core_testing::node_list_json;
using core_testing::ss_node;
using testing::LogCapture;

// Only the prefix of the dead-port log line; the fallback test appends " port=N" before matching.
constexpr std::string_view kDeadPortLine = "[测速] 壳给的 Clash API 端口探活失败，改按无端口处理";

class TestEngineTest : public core_testing::DelayTestBase {
 protected:
  void TearDown() override {
    engine::set_tun_mode_active(false);
    engine::clear_campus_probe_cache();
    DelayTestBase::TearDown();
  }

  // Set when the standby engine is counted as used; it stays unset while the engine is not in use.
  std::optional<std::chrono::steady_clock::time_point> standby_last_use() {
    return env_.statics().standby_state.lock_plain()->last_use;
  }
};

// The check is logged only when it refuses, and the log names the calling method.
TEST_F(TestEngineTest, OnlyXrayIsRefusedAndOnlyItIsLogged) {
  const CoreHandle mihomo = make_core();
  const CoreHandle xray = make_core(
      [](CoreOptions& options) { options.delay_test_engine_type = engine::EngineType::Xray; });
  ASSERT_TRUE(mihomo && xray);
  LogCapture logs;
  EXPECT_FALSE(is_xray_engine(*mihomo, "speed_test_start"));
  EXPECT_TRUE(logs.find("xray").empty());
  EXPECT_TRUE(is_xray_engine(*xray, "test_node_delay"));
  EXPECT_TRUE(logs.contains("xray 无 Clash API 控制面，测速短路 method=test_node_delay"));
}

TEST_F(TestEngineTest, CampusPassConsidersTheDomainsAsAsked) {
  testing::HttpServer campus;
  const ResolvedHostsMap found = {{"campus.example", "127.0.0.1"}};
  struct Row {
    std::string name;
    std::vector<std::string> servers;
    CampusDomains domains;
    bool tun;
    ResolvedHostsMap expected;
  };
  const Row rows[] = {
      {"every domain", {"campus.example"}, CampusDomains::All, false, found},
      {"address literals only: no pass",
       {"1.2.3.4", "::1"},
       CampusDomains::NodeServerNamesOnly,
       false,
       {}},
      {"a server named like the domain",
       {"1.2.3.4", "campus.example"},
       CampusDomains::NodeServerNamesOnly,
       false,
       found},
      {"host:port is a name, not the domain",
       {"1.2.3.4:80"},
       CampusDomains::NodeServerNamesOnly,
       false,
       {}},
      {"TUN on: cached verdicts only", {"campus.example"}, CampusDomains::All, true, {}},
  };
  const CoreHandle idle = make_core();
  ASSERT_NE(idle, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, the verdict from an earlier row would be reused.
    engine::clear_campus_probe_cache();
    set_engine_extra_hosts({});  // drops the choices published before
    set_engine_extra_hosts({{"campus.example", {"127.0.0.1"}}});
    engine::set_tun_mode_active(row.tun);
    std::vector<node::StandardNode> nodes;
    for (const std::string& server : row.servers)
      nodes.push_back(ss_node("n", server, campus.port()));
    campus_check_for_nodes(*idle, nodes, row.domains);
    EXPECT_EQ(engine_resolved_hosts(), row.expected);
  }
}

// A given port that answers is returned as is, and because the standby flag is forced on, it
// stamps last_use. The flag is cleared at the end so the fixture's shared state starts clean for
// later tests.
TEST_F(TestEngineTest, AGivenPortThatAnswersIsUsedAndCountsAsAStandbyUse) {
  const CoreHandle core = running_core({live_node("n1")});
  ASSERT_NE(core, nullptr);
  const std::uint16_t port = session_api_port(*core);
  env_.statics().standby_state.lock_plain()->active = true;  // as if it were the standby engine
  LogCapture logs;
  EXPECT_EQ(resolve_test_api_port(*core, port, node_list_json({live_node("n1")})), port);
  EXPECT_TRUE(standby_last_use().has_value());
  EXPECT_FALSE(logs.contains(kDeadPortLine));
  env_.statics().standby_state.lock_plain()->active = false;
}

// A zero, a dead and a foreign port each yield some other port, that of a standby engine. The
// dead-port line is logged only for a nonzero given port.
TEST_F(TestEngineTest, ADeadOrForeignGivenPortFallsBackToTheStandbyEngine) {
  // Another engine, not started by this program: it refuses our secret.
  const std::uint16_t foreign_port = testing::free_port();
  auto foreign = testing::EngineDouble::start(
      fmt::format("external-controller: 127.0.0.1:{}\nsecret: not-ours\n", foreign_port));
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(foreign->wait_for_line("RESTful API listening"));

  const testing::DeadPort dead;
  for (const std::uint16_t given : {std::uint16_t{0}, dead.port(), foreign_port}) {
    SCOPED_TRACE(given);
    const CoreHandle core = standby_core({live_node("n1")});
    ASSERT_NE(core, nullptr);
    LogCapture logs;
    const auto port = resolve_test_api_port(*core, given, node_list_json({live_node("n1")}));
    ASSERT_TRUE(port.has_value()) << to_string(port.error());
    EXPECT_NE(*port, given);
    EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Standby);
    EXPECT_EQ(logs.contains(fmt::format("{} port={}", kDeadPortLine, given)), given != 0);
    // The watchdog is ended and the engine stopped so the next iteration starts from no running
    // engine.
    end_standby_watchdog();
    (void)core->read_engine()->stop();
  }
}

// With no nodes to start a standby engine, the start error engine_nodes_empty is returned as the
// result.
TEST_F(TestEngineTest, NoNodesToStartAStandbyEngineWithIsTheStartsError) {
  const CoreHandle core = standby_core({});
  ASSERT_NE(core, nullptr);
  const auto port = resolve_test_api_port(*core, 0, "[]");
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().code, "engine_nodes_empty");
}

}  // namespace
}  // namespace quelt
