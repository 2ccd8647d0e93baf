/*
 * Checks how the pre-proxy manager and the main engine work together. With a pre-proxy config
 * applied, the core reports no pre-proxy URL until the engine starts. Once it starts, the engine
 * serves the hop, the integrated URL is published both by get_pre_proxy_url and in the
 * process-wide slot, and traffic actually reaches an origin through it. When the engine stops,
 * integration ends, and with no standalone binary the manager is left degraded and both URLs are
 * cleared.
 */
#include "core/pre_proxy_manager_seam.h"

#include <gtest/gtest.h>

#include <string>

#include "core/lifecycle/engine_start_entry.h"
#include "core/lifecycle/engine_stop.h"
#include "core/fetch/pre_proxy_url.h"
#include "core/started_core.h"
#include "foundation/process_slots.h"
#include "platform/http.h"
#include "support/http_server.h"
#include "support/proxied_get.h"

namespace quelt {
namespace {

// Enabled but not forced, with a single ss hop.
constexpr std::string_view kPreProxyConfig =
    R"({"enabled":true,"forced":false,"nodes":[
        {"name":"hop","type":"ss","server":"198.51.100.1","port":8388,"password":"p"}]})";

class PreProxyIntegrationTest : public core_testing::StartedCoreTest {
 protected:
  // A core whose own pre-proxy manager listens, once integrated, on a port
  // where nothing listens now.
  CoreHandle make_pre_proxy_core() {
    // The assertions use this free port as the integrated listener, and the standalone default is
    // set one below it, so the integrated port sits one above the standalone default.
    integrated_port_ = testing::free_port();
    return make_core([&](CoreOptions& options) {
      // Zero waits keep start and stop from pausing for the tunnel or for cleanup.
      options.pre_proxy_manager = {
          .default_standalone_port = static_cast<std::uint16_t>(integrated_port_ - 1),
          .tunnel_ready_wait = {},
          .cleanup_wait = {}};
    });
  }

  std::uint16_t integrated_port_ = 0;
};

TEST_F(PreProxyIntegrationTest, TheMainEngineServesThePreProxyUntilItStops) {
  testing::HttpServer origin;
  origin.answer("GET", "/hello", testing::Answer::text(200, "through the hop"));
  CoreHandle core = make_pre_proxy_core();
  ASSERT_NE(core, nullptr);
  ASSERT_TRUE(core->pre_proxy_manager().apply_config(kPreProxyConfig).has_value());
  // Before the engine runs, the config is applied but no URL is offered.
  EXPECT_EQ(get_pre_proxy_url(*core), std::nullopt);

  auto started = engine_start_entry(*core, start_request({core_testing::ss_node("n1")}));
  ASSERT_TRUE(started.has_value()) << to_string(started.error());
  const std::string url = "http://127.0.0.1:" + std::to_string(integrated_port_);
  EXPECT_TRUE(core->pre_proxy().integrated());
  ASSERT_EQ(get_pre_proxy_url(*core), url);
  EXPECT_EQ(*pre_proxy_url_slot().lock_plain(), url);

  // A GET sent through the integrated proxy URL must reach the origin and come back with its body.
  auto answer = testing::proxied_get(origin.url("/hello"), url);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->body, "through the hop");

  // Without a standalone binary the hop is given up while the engine is off.
  ASSERT_TRUE(engine_stop(*core).has_value());
  EXPECT_FALSE(core->pre_proxy().integrated());
  EXPECT_TRUE(core->pre_proxy_manager().degraded());
  EXPECT_EQ(get_pre_proxy_url(*core), std::nullopt);
  EXPECT_EQ(*pre_proxy_url_slot().lock_plain(), std::nullopt);
}

}  // namespace
}  // namespace quelt
