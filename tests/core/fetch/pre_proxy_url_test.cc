/*
 * Checks get_pre_proxy_url in two states. Without a config it returns none. After a config is
 * applied, integrated on port 3001 and marked degraded by three failures, a forced pre-proxy still
 * returns its local URL while an unforced one returns none. Each call logs its forced flag and
 * URL.
 */
#include "core/fetch/pre_proxy_url.h"

#include <gtest/gtest.h>

#include "core/core_fixture.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

// A one-node enabled pre-proxy config that differs only in "forced".
std::string config(bool forced) {
  return std::string(R"({"enabled":true,"forced":)") + (forced ? "true" : "false") +
         R"(,"nodes":[{"name":"a","type":"ss","server":"198.51.100.1","port":8388}]})";
}

TEST(GetPreProxyUrl, ForcedIgnoresTheDegradedMark) {
  core_testing::TestCoreEnv env;
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced);
    // A fresh core for each pass, so each starts with no pre-proxy config; the second core
    // replaces the first as current.
    CoreHandle core = env.create();
    ASSERT_NE(core, nullptr);
    resilience::PreProxyManager& manager = core->pre_proxy_manager();
    testing::LogCapture logs;
    EXPECT_EQ(get_pre_proxy_url(*core), std::nullopt);
    EXPECT_TRUE(logs.contains(
        "DEBUG proxy_ffi::quelt_core::resilience: [QueltCore] get_pre_proxy_url: forced=false, url=None"));

    ASSERT_TRUE(manager.apply_config(config(forced)).has_value());
    manager.prepare_integration();
    manager.mark_integrated(3001);
    // Three reported failures here are enough to set degraded, as the next assertion checks.
    for (int i = 0; i < 3; ++i) manager.report_failure();
    ASSERT_TRUE(manager.degraded());
    // Clears the capture so only the next call's log line is checked.
    logs.clear();
    const std::optional<std::string> expected =
        forced ? std::optional<std::string>("http://127.0.0.1:3001") : std::nullopt;
    EXPECT_EQ(get_pre_proxy_url(*core), expected);
    EXPECT_TRUE(logs.contains(
        forced ? "[QueltCore] get_pre_proxy_url: forced=true, url=Some(\"http://127.0.0.1:3001\")"
               : "[QueltCore] get_pre_proxy_url: forced=false, url=None"));
  }
}

}  // namespace
}  // namespace quelt
