#include "cli/commands/refresh_command.h"

#include <gtest/gtest.h>

#include <string>

#include "account_fixture.h"
#include "cli/commands/fetch_nodes_command.h"
#include "cli/engine/api_health.h"
#include "cli/engine/standby_start.h"
#include "menu_road.h"
#include "platform/json.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kRebuilding = "  节点已更新，重建测速引擎...\n";

class RefreshCommandTest : public AccountFixture {
 protected:
  // Logged in, the panel's nodes cached, the standby engine running them.
  void logged_in_with_standby() {
    // The session is put in the config before seeding, so the fetch and the engine start run with
    // a login. What they print is discarded.
    config_.session_json = session_json();
    seed();
    printed_by([&] { fetch_and_cache_nodes(*core_, data_dir(), settings_, session_json()); });
    printed_by(
        [&] { ASSERT_TRUE(start_cli_standby_engine(*core_, data_dir(), engine_options())); });
    ASSERT_TRUE(api_health_check(data_dir(), config_.api_port));
  }
  Printed refresh() {
    return printed_by([&] { cmd_refresh(*core_, data_dir(), settings_, engine_options()); });
  }
};

TEST_F(RefreshCommandTest, TheSameListTouchesNoEngine) {
  logged_in_with_standby();
  const Printed printed = refresh();
  // An unchanged list of 3 nodes prints no rebuild line, and the engine still answers on the port
  // recorded in the config.
  EXPECT_EQ(printed.out, "\n  正在更新订阅...\n  ✅ 获取到 3 个节点\n");
  EXPECT_TRUE(api_health_check(data_dir(), config_.api_port));
}

TEST_F(RefreshCommandTest, AChangedListRebuildsTheStandbyEngine) {
  logged_in_with_standby();
  const std::string before = *CliConfig::load(data_dir()).nodes_json;
  // Two nodes replace the panel's list, so the cached text must change and the standby engine must
  // be rebuilt.
  panel_.set_nodes({{"A", true}, {"D", true}});

  const Printed printed = refresh();

  EXPECT_EQ(printed.out, "\n  正在更新订阅...\n  ✅ 获取到 2 个节点\n" + std::string(kRebuilding) +
                             "  启动引擎...\n");
  EXPECT_NE(*CliConfig::load(data_dir()).nodes_json, before);
  // The new engine may have moved off the old one's port.
  EXPECT_TRUE(api_health_check(data_dir(), lock_recover(core_->session, "session")->api_port));
}

TEST_F(RefreshCommandTest, AConnectionInUseKeepsItsNodes) {
  logged_in_with_standby();
  CliConfig stored = CliConfig::load(data_dir());
  // With the store marked connected, refresh skips the rebuild and only prints the notice at the
  // end.
  stored.connected = true;
  ASSERT_TRUE(stored.save(data_dir()));
  panel_.set_nodes({{"D", true}});

  const Printed printed = refresh();

  EXPECT_TRUE(printed.out.ends_with(
      "  ℹ️  节点已更新：当前连接仍在使用旧节点，重新连接后生效\n"))
      << printed.out;
  EXPECT_EQ(printed.out.find(kRebuilding), std::string::npos);
}

TEST_F(RefreshCommandTest, NothingToFetchWithoutALogin) {
  seed();
  const Printed printed = refresh();
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, "  ❌ 没有订阅链接，请先登录\n");
  // Without a session there is no subscription address, so the panel must receive no request.
  EXPECT_TRUE(panel_.requests().empty());
}

// Through the real program on a terminal: an expired account, whose panel
// serves an empty subscription, is told so.
using RefreshRoad = MenuRoad;

TEST_F(RefreshRoad, AnEmptySubscriptionIsNamedAsTheCause) {
  testing::PanelStandIn panel("alice@example.com", "pw", {});
  testing::HttpServer operator_storage;
  const json::Value document = {
      {"panelType", "v2board"},
      {"apiSettings", {{"urls", json::Value::array({{{"url", panel.url()}}})}}}};
  operator_storage.answer("GET", "/app/config.json",
                          testing::Answer::text(200, json::dump(document)));
  CliConfig config = store_base();
  config.session_json = session_to_json({.token = std::string(testing::PanelStandIn::kToken),
                                         .panel_url = panel.url(),
                                         .panel_type = panel::PanelType::V2Board});
  config.nodes_json = R"([{"name":"old"}])";
  seed(config);
  env_overrides_ = {{"QUELT_APP_CONFIG_URLS", operator_storage.url("/app/config.json")}};

  start();
  // Entry 3 refreshes the subscription. After the failure, the store must still hold the old node
  // list.
  ASSERT_TRUE(choose("连接代理", 3));  // 刷新订阅
  ASSERT_TRUE(see("  ❌ 订阅拉取失败: 订阅内容为空（已保留上次的节点）"));
  ASSERT_TRUE(choose("连接代理", 6));  // 退出
  ASSERT_TRUE(see("再见！"));
  ASSERT_TRUE(pty_->wait_exit(std::chrono::seconds(20)).has_value());
  EXPECT_EQ(CliConfig::load(data_dir()).nodes_json, R"([{"name":"old"}])");
}

}  // namespace
}  // namespace quelt::cli
