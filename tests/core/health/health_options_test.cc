/*
 * Checks the options a health check is built from: fixed limits copied next to the cached
 * delay-test settings, the two switches, the engine port and a node-rate lookup. It also checks
 * how load_node_rates merges rates from the stored node list, the session's node text, the panel
 * table and the node name. SetUp gives every case a probe URL, a 20% reduction and a session port
 * nobody listens on.
 */
#include "core/health/health_options.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/core_fixture.h"
#include "core/quelt_core.h"
#include "engine_double/engine_double_harness.h"
#include "support/dead_port.h"

namespace quelt {
namespace {

class HealthOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No engine answers on the session's port.
    lock_recover(core_->session, "session")->api_port = nothing_answers_.port();
    auto settings = lock_recover(core_->cached_delay_test, "cached_delay_test");
    settings->test_url = "https://probe.example/204";
    settings->delay_reduction_percent = 20;
  }
  void set_switches(bool enabled, bool auto_switch) {
    auto settings = lock_recover(core_->cached_delay_test, "cached_delay_test");
    settings->enabled = enabled;
    settings->auto_switch = auto_switch;
  }

  testing::DeadPort nothing_answers_;
  core_testing::TestCoreEnv env_;
  CoreHandle core_ = env_.create();
};

TEST_F(HealthOptionsTest, GathersLimitsSwitchesAndPort) {
  set_switches(false, true);
  const HealthCheckOptions options = health_check_options(*core_, " HK-01 ");
  EXPECT_EQ(options.test_url, "https://probe.example/204");
  EXPECT_EQ(options.node_hint, " HK-01 ");
  EXPECT_EQ(options.total_deadline, std::chrono::seconds(25));
  EXPECT_EQ(options.concurrency, 10u);
  EXPECT_EQ(options.candidate_cap, 30u);
  EXPECT_EQ(options.timeout_ms, 6000u);
  EXPECT_EQ(options.reduction_percent, 20u);
  // api_port comes back 0 even though the session names a port, the one nothing answers on.
  EXPECT_EQ(options.api_port, 0);
  EXPECT_FALSE(options.delay_test_enabled);
  EXPECT_TRUE(options.auto_switch);
  // With tests off and automatic switching on, no rate lookup is built; flipping both switches
  // gives one.
  EXPECT_EQ(options.rate_lookup, nullptr);

  set_switches(true, false);
  EXPECT_NE(health_check_options(*core_, std::nullopt).rate_lookup, nullptr);
}

TEST_F(HealthOptionsTest, APoisonedSettingsCellGivesTheSafeSwitches) {
  set_switches(false, true);
  // Throwing while the guard from lock_plain is held poisons the cell as the stack unwinds.
  try {
    auto held = core_->cached_delay_test.lock_plain();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(core_->cached_delay_test.poisoned());
  // Reading through the poisoned cell ignores the stored switches and yields tests on, automatic
  // switching off and a rate lookup.
  const HealthCheckOptions options = health_check_options(*core_, std::nullopt);
  EXPECT_TRUE(options.delay_test_enabled);
  EXPECT_FALSE(options.auto_switch);
  EXPECT_NE(options.rate_lookup, nullptr);
}

TEST_F(HealthOptionsTest, RatesFromTheNodeListsThenThePanelThenTheName) {
  *lock_recover(core_->last_nodes_json, "last_nodes_json") =
      R"([{"name":"a","rate":2},{"name":"b","rate":"2"},{"name":"c","rate":1.5},)"
      R"({"name":"f","rate":-1},{"rate":9},"x",{"name":"g ×3","rate":1}])";
  lock_recover(core_->session, "session")->nodes_json = R"({"name":"a"})";
  *lock_recover(core_->panel_server_rates, "panel_server_rates") =
      std::map<std::string, double>{{"a", 3}, {"c", 3}, {"d", 4}};
  // A numeric rate in the last node list wins. The session's node text, here a single object for
  // a, is read after it and leaves a without a list rate. A string rate, a negative rate, an entry
  // without a name and a non-object entry give nothing. Names with no list rate fall back to the
  // panel and then to a ×N suffix in the name, and that suffix also overrides a list rate of 1.
  const SharedRateLookup rates = load_node_rates(*core_);
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"a", 3.0},           // the later list has it without a rate: the panel decides
      {"b", std::nullopt},  // a text is no rate
      {"c", 1.5},           // the list's rate before the panel's
      {"d", 4.0},          {"e ×2", 2.0},
      {"g ×3", 3.0},  // 1 gives way to the name
      {"f", std::nullopt}, {"unknown", std::nullopt},
  };
  for (const auto& [name, rate] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rates->lookup_node_rate(name), rate);
  }

  // Unreadable lists and no panel table: only names speak.
  *lock_recover(core_->last_nodes_json, "last_nodes_json") = "not json";
  lock_recover(core_->session, "session")->nodes_json.reset();
  lock_recover(core_->panel_server_rates, "panel_server_rates")->reset();
  EXPECT_EQ(load_node_rates(*core_)->lookup_node_rate("a"), std::nullopt);
}

}  // namespace
}  // namespace quelt
