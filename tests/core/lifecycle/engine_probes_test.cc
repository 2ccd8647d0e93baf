/*
 * Tests three probes on cores from StartedCoreTest. clash_api_alive_blocking asks a port's
 * /version with the controller secret recorded for that port. set_selected_node trims the chosen
 * node and stores it in the session. engine_needs_reload_for_nodes compares a new node list with
 * the session's list, and does so only on a started core.
 */
#include "core/lifecycle/engine_probes.h"

#include <gtest/gtest.h>

#include "core/started_core.h"
#include "engine/controller_secret.h"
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

class EngineProbesTest : public core_testing::StartedCoreTest {};

TEST_F(EngineProbesTest, APortIsAliveOnlyWhenItsVersionAnswers2xx) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  HttpServer other;
  // The probe sends the secret recorded for this port, and answer_with_secret gives the scripted
  // answer only to a request that carries it.
  engine::record_controller_secret(other.port(), "s3cret");
  struct Case {
    int status;
    bool alive;
  };
  // Each row replaces the answer on the same server; only the 2xx statuses count as alive.
  for (const Case c : {Case{200, true}, Case{204, true}, Case{503, false}, Case{404, false}}) {
    SCOPED_TRACE(c.status);
    // A 204 has no body: one sent anyway would reach the client as the start
    // of the next answer on the kept-alive connection.
    testing::answer_with_secret(
        other, "GET", "/version", "s3cret",
        Answer::text(c.status, c.status == 204 ? "" : R"({"version":"x"})"));
    EXPECT_EQ(clash_api_alive_blocking(*core, other.port()), c.alive);
  }
  // Port 0 counts as not alive.
  EXPECT_FALSE(clash_api_alive_blocking(*core, 0));
}

TEST_F(EngineProbesTest, SelectedNodeIsStoredTrimmedOrCleared) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  LogCapture logs;
  set_selected_node(core->session, "  香港 01 ");
  EXPECT_EQ(lock_recover(core->session, "session")->selected_node, "香港 01");
  EXPECT_TRUE(logs.contains("[QueltCore] set_selected_node: Some(\"香港 01\")"));

  // Whitespace alone, tab included, clears the selection to nullopt.
  set_selected_node(core->session, " \t");
  EXPECT_EQ(lock_recover(core->session, "session")->selected_node, std::nullopt);
  EXPECT_TRUE(logs.contains("[QueltCore] set_selected_node: None"));
}

TEST_F(EngineProbesTest, ReloadIsNeededOnlyForAnotherNodeSet) {
  const CoreHandle idle = make_core();
  ASSERT_NE(idle, nullptr);
  lock_recover(idle->session, "session")->nodes_json = node_list_json({ss_node("n1")});
  // A core that never started never needs a reload, even for a different node set.
  EXPECT_FALSE(engine_needs_reload_for_nodes(*idle, node_list_json({ss_node("other")})));

  const CoreHandle core = started_core({ss_node("n1"), ss_node("n2")});
  ASSERT_NE(core, nullptr);
  struct Case {
    const char* name;
    std::string nodes_json;
    bool reload;
  };
  // Node order does not matter, but a changed name, port or node count does. A single object or
  // broken JSON never asks for a reload.
  const std::vector<Case> cases{
      {"same nodes in another order", node_list_json({ss_node("n2"), ss_node("n1")}), false},
      {"a node renamed", node_list_json({ss_node("n1"), ss_node("n2b")}), true},
      {"a port changed", node_list_json({ss_node("n1"), ss_node("n2", "proxy.example", 9999)}),
       true},
      {"a node added", node_list_json({ss_node("n1"), ss_node("n2"), ss_node("n3")}), true},
      {"a single node object", R"({"name":"n9","server":"s","port":1,"type":"ss"})", false},
      {"not JSON", "[{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_EQ(engine_needs_reload_for_nodes(*core, c.nodes_json), c.reload);
    // The log line appears exactly when a reload is reported.
    EXPECT_EQ(logs.contains("[QueltCore] engine_needs_reload_for_nodes: 节点集已变，需重生成配置"),
              c.reload);
  }
  // Once the session holds no nodes_json, no node list needs a reload.
  lock_recover(core->session, "session")->nodes_json.reset();
  EXPECT_FALSE(engine_needs_reload_for_nodes(*core, node_list_json({ss_node("n3")})));
}

}  // namespace
}  // namespace quelt
