/*
 * Checks check_panel_identity, which compares an identity computed from the panel settings with
 * the one stored in the CLI config. The fixture seeds a logged-in store plus two group files, with
 * kPanel's identity recorded. Each test runs the check with stdout captured, then compares the
 * store and the group files. A changed identity clears the login state and removes both files, and
 * a missing stored identity is only recorded. Settings without addresses change nothing. When a
 * built-in list is given and the core's config source is not remote, nothing changes either.
 */
#include "cli/commands/panel_identity_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli_config.h"
#include "core/core_fixture.h"
#include "core/session/panel_identity.h"
#include "foundation/named_lock.h"
#include "support/log_capture.h"

namespace quelt::cli {
namespace {

// Builds settings with a fixed primary address and the given API addresses, kept in order.
AppSettings settings_with(std::vector<std::string> urls) {
  AppSettings settings;
  settings.primary_api_url = "https://panel.example";
  for (std::string& url : urls) settings.api_settings.urls.push_back({.url = std::move(url)});
  return settings;
}

const AppSettings kPanel = settings_with({"https://api-a.example/", "https://api-b.example"});

class PanelIdentityCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create();
    ASSERT_TRUE(core_);
  }

  std::string data_dir() const { return env_.data_dir().string(); }

  // A logged-in store recorded for kPanel, and both group files.
  CliConfig seed() {
    CliConfig config;
    config.session_json = R"({"token":"t"})";
    config.panel_url = "https://panel.example";
    config.panel_type = "V2Board";
    config.nodes_json = R"([{"name":"A"}])";
    config.selected_node = "A";
    config.sub_urls = std::vector<std::string>{"https://panel.example/sub"};
    config.node_delays = R"([["A",80]])";
    config.binary_path = "/opt/qc/mihomo";
    config.connected = true;
    config.panel_identity = identity_of(kPanel);
    EXPECT_TRUE(config.save(data_dir()));
    for (const char* name : {"group_data_cache.json", "group_selections.json"}) {
      std::ofstream(env_.data_dir() / name) << "{}";
    }
    return config;
  }

  static std::string identity_of(const AppSettings& settings) {
    // The identity comes from the primary address and a JSON array of the first two API addresses
    // in order, so the settings must hold at least two.
    return compute_panel_identity(settings.primary_api_url,
                                  R"([")" + settings.api_settings.urls[0].url + R"(",")" +
                                      settings.api_settings.urls[1].url + R"("])");
  }

  // Counts how many of the two group files exist, from 0 to 2.
  int group_files() const {
    return static_cast<int>(std::filesystem::exists(env_.data_dir() / "group_data_cache.json")) +
           static_cast<int>(std::filesystem::exists(env_.data_dir() / "group_selections.json"));
  }

  std::string check(const AppSettings& settings, std::string_view default_list = "") {
    ::testing::internal::CaptureStdout();
    check_panel_identity(*core_, data_dir(), settings, default_list);
    return ::testing::internal::GetCapturedStdout();
  }

  core_testing::TestCoreEnv env_;
  CoreHandle core_;
};

TEST_F(PanelIdentityCheck, TheSameAddressesInAnotherOrderOrCaseClearNothing) {
  const CliConfig stored = seed();
  // kPanel's first address ends in a slash, and these addresses differ in case and order. The
  // identity still matches, so the store and both files stay as they were.
  EXPECT_EQ(check(settings_with({"HTTPS://API-B.example", "https://api-a.example"})), "");
  EXPECT_EQ(CliConfig::load(data_dir()), stored);
  EXPECT_EQ(group_files(), 2);
}

TEST_F(PanelIdentityCheck, AnotherPanelDropsTheLoginStateAndTheGroupFiles) {
  const CliConfig stored = seed();
  const AppSettings moved = settings_with({"https://api-a.example", "https://api-c.example"});
  testing::LogCapture logs;

  EXPECT_EQ(check(moved), "  面板已变更，已清除上一个面板的登录状态\n");

  // Only binary_path, connected and the new identity survive. Session, panel, nodes, selection,
  // subscription and delays are all cleared.
  CliConfig expected;
  expected.binary_path = stored.binary_path;
  expected.connected = true;
  expected.panel_identity = identity_of(moved);
  EXPECT_EQ(CliConfig::load(data_dir()), expected);
  EXPECT_EQ(group_files(), 0);
  EXPECT_TRUE(logs.contains(
      fmt::format("INFO quelt_cli: [PanelIdentity] 面板身份变了 {} → {}，作废本地会话",
                  *stored.panel_identity, *expected.panel_identity)));
}

TEST_F(PanelIdentityCheck, AFirstIdentityIsOnlyRecorded) {
  CliConfig stored = seed();
  // With the stored identity removed, the check must add kPanel's identity and change nothing
  // else.
  stored.panel_identity.reset();
  ASSERT_TRUE(stored.save(data_dir()));
  EXPECT_EQ(check(kPanel), "");
  stored.panel_identity = identity_of(kPanel);
  EXPECT_EQ(CliConfig::load(data_dir()), stored);
  EXPECT_EQ(group_files(), 2);
}

TEST_F(PanelIdentityCheck, NoAddressesOrALocalSettingsSourceLeaveTheStoreAlone) {
  const CliConfig stored = seed();
  const AppSettings moved = settings_with({"https://api-c.example", "https://api-d.example"});
  // Settings naming no API address give no identity.
  EXPECT_EQ(check(AppSettings::defaults()), "");
  // With a built-in list only remote sources are checked; the core records none.
  EXPECT_EQ(check(moved, "https://settings.example/cli.quelt"), "");
  EXPECT_EQ(CliConfig::load(data_dir()), stored);
  // A remote source is.
  *lock_recover(core_->config_source, "config_source") = "oss";
  EXPECT_EQ(check(moved, "https://settings.example/cli.quelt"),
            "  面板已变更，已清除上一个面板的登录状态\n");
}

}  // namespace
}  // namespace quelt::cli
