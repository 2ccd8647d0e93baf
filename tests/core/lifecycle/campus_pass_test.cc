/*
 * run_campus_pass probes campus hosts only when the core has no running engine: a started core
 * publishes nothing, while an idle core resolves campus.example to the local server. TearDown
 * clears the process-wide probe cache so verdicts do not carry into other tests.
 */
#include "core/lifecycle/campus_pass.h"

#include <gtest/gtest.h>

#include "core/started_core.h"
#include "engine/campus_probe.h"
#include "support/http_server.h"

namespace quelt {
namespace {

class CampusPassTest : public core_testing::StartedCoreTest {
 protected:
  void TearDown() override {
    engine::clear_campus_probe_cache();
    StartedCoreTest::TearDown();
  }
};

TEST_F(CampusPassTest, ProbesOnlyWhileNoEngineIsUp) {
  testing::HttpServer campus;
  const std::vector<node::StandardNode> nodes = {
      core_testing::ss_node("c", "campus.example", campus.port())};
  set_engine_extra_hosts({{"campus.example", {"127.0.0.1"}}});
  engine::clear_campus_probe_cache();

  const CoreHandle running = started_core();
  ASSERT_NE(running, nullptr);
  run_campus_pass(*running, nodes);
  EXPECT_TRUE(engine_resolved_hosts().empty());

  const CoreHandle idle = make_core();
  ASSERT_NE(idle, nullptr);
  run_campus_pass(*idle, nodes);
  EXPECT_EQ(engine_resolved_hosts(), (ResolvedHostsMap{{"campus.example", "127.0.0.1"}}));
}

}  // namespace
}  // namespace quelt
