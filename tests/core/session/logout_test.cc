/*
 * Checks panel_logout, which clears account-scoped state and returns how many cache files it
 * deleted. It resets the cached user info to "{}" and clears the burst cache, the session's node
 * list and selection, the rates refresh time and the known panel link. It also deletes the group
 * cache files and removes the telemetry user and account tags. The engine-related session fields,
 * the server rates and the subscription rates file are kept. The fixture provides a fresh core
 * whose data directory holds these files.
 */
#include "core/session/logout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/quelt_core.h"
#include "core/sources/node_rate_reset.h"
#include "core/core_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

class PanelLogout : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create();
    ASSERT_TRUE(core_);
  }
  // The core's data directory, where the cache files live.
  std::filesystem::path root() const { return env_.data_dir(); }

  core_testing::TestCoreEnv env_;
  CoreHandle core_;
};

TEST_F(PanelLogout, ForgetsTheAccountAndKeepsTheEngineRecord) {
  QueltCore& core = *core_;
  *lock_recover(core.cached_user_info, "cached_user_info") = R"({"email":"a@b.c","token":"t"})";
  *lock_recover(core.panel_user_info_burst_cache, "panel_user_info_burst_cache") =
      PanelUserInfoBurstCache{.user_info_json = "{}"};
  {
    auto session = lock_recover(core.session, "session");
    session->nodes_json = "[]";
    session->selected_node = "n1";
    session->mixed_port = 7000;
    session->proxy_mode = 2;
    session->tun_enabled = true;
  }
  *lock_recover(core.panel_rates_last_refresh, "panel_rates_last_refresh") =
      std::chrono::steady_clock::now();
  *lock_recover(core.panel_server_rates, "panel_server_rates") =
      std::map<std::string, double>{{"a", 2.0}};
  *lock_recover(core.known_panel_link, "known_panel_link") = std::pair{"fp", "https://l"};
  // These two files are the ones counted; the rates file written below is kept.
  testing::write_text_file(root() / "group_data_cache.json", "{}");
  testing::write_text_file(root() / "group_selections.json", "{}");
  const std::string rates_file = *sub_rates_path(root().string());
  testing::write_text_file(rates_file, "x");
  env_.telemetry().guard().set_user(sentry::User{.email = "a***@b.c"});
  env_.telemetry().guard().set_tag("user.plan", "pro");
  env_.telemetry().guard().set_tag("panel.base_url", "https://p");

  testing::LogCapture log;
  // Returns 2 because both group cache files existed and were deleted.
  EXPECT_EQ(panel_logout(core), 2u);

  EXPECT_EQ(*lock_recover(core.cached_user_info, "cached_user_info"), "{}");
  EXPECT_FALSE(lock_recover(core.panel_user_info_burst_cache, "b")->has_value());
  {
    auto session = lock_recover(core.session, "session");
    EXPECT_EQ(session->nodes_json, std::nullopt);
    EXPECT_EQ(session->selected_node, std::nullopt);
    // Port, mode and TUN flag survive logout, since they belong to the engine, not the account.
    EXPECT_EQ(session->mixed_port, 7000);
    EXPECT_EQ(session->proxy_mode, 2);
    EXPECT_TRUE(session->tun_enabled);
  }
  EXPECT_FALSE(lock_recover(core.panel_rates_last_refresh, "r")->has_value());
  EXPECT_FALSE(lock_recover(core.known_panel_link, "k")->has_value());
  // The server rates still hold their single entry; logout does not clear them.
  EXPECT_EQ(lock_recover(core.panel_server_rates, "p")->value().size(), 1u);
  // The subscription rates file survives even though the group cache files are gone.
  EXPECT_TRUE(std::filesystem::exists(rates_file));
  EXPECT_FALSE(std::filesystem::exists(root() / "group_data_cache.json"));

  const json::Value scope = env_.telemetry().scope_snapshot();
  EXPECT_FALSE(scope.contains("user"));
  EXPECT_FALSE(scope["tags"].contains("user.plan"));
  EXPECT_FALSE(scope["tags"].contains("panel.base_url"));

  // No heartbeat-stop failure is logged during logout.
  EXPECT_TRUE(log.find("[Logout] 停止心跳失败").empty());
  EXPECT_TRUE(log.contains("[telemetry] user context cleared"));
  EXPECT_TRUE(log.contains("[telemetry] subscription context cleared"));
  EXPECT_TRUE(log.contains(
      "INFO proxy_ffi::quelt_core::panel: [Logout] 账号作用域状态已清空（删除缓存文件 2 份）"));
}

TEST_F(PanelLogout, WithoutALoginCountsOnlyTheFilesThatExisted) {
  testing::write_text_file(root() / "group_selections.json", "{}");
  testing::LogCapture log;
  // Only group_selections.json existed, so the count is 1; the cached info is reset to "{}" even
  // though no user was logged in.
  EXPECT_EQ(panel_logout(*core_), 1u);
  EXPECT_EQ(*lock_recover(core_->cached_user_info, "cached_user_info"), "{}");
  EXPECT_TRUE(log.contains("[Logout] 账号作用域状态已清空（删除缓存文件 1 份）"));
}

}  // namespace
}  // namespace quelt
