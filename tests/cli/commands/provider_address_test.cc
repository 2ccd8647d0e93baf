// A build that names no provider: the question asked of the settings, and
// the program itself started offline on an empty HOME.

#include "cli/commands/provider_address.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/settings/app_config_source.h"
#include "log/telemetry.h"
#include "menu_road.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

using namespace std::chrono_literals;

TEST(ProviderAddress, MissingOnlyWhenNoAddressCanBringAPanel) {
  struct Row {
    std::string name;
    std::string urls;
    std::string bundled;
    bool missing;
  };
  const Row rows[] = {
      {"nothing configured", "", "", true},
      {"separators only", " , ;", "", true},
      {"blank everything", "  ", " \n", true},
      {"a settings address", "http://127.0.0.1:1/app.json", "", false},
      {"a built-in copy without panel", "", R"({"apiSettings":{"urls":[]}})", true},
      {"a built-in copy with a panel", "",
       R"({"apiSettings":{"urls":[{"url":"https://panel.example.invalid"}]}})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::EnvGuard urls("QUELT_APP_CONFIG_URLS", row.urls);
    testing::EnvGuard bundled("QUELT_BUNDLED_APP_CONFIG", row.bundled);
    EXPECT_EQ(provider_address_missing_from_build(), row.missing);
    AppSettings settings;
    EXPECT_EQ(provider_address_missing(settings), !settings_addresses_configured());
    settings.primary_api_url = "https://panel.example.invalid";
    EXPECT_FALSE(provider_address_missing(settings));
  }
}

// The program as built, with none of the provider variables in its
// environment, started on an empty HOME with every lookup and connection
// off the loopback failing (and recorded in the watch log).
class OfflineStart : public MenuRoad {
 protected:
  OfflineStart() {
    std::filesystem::remove(program());
    std::filesystem::create_symlink(QUELT_OFFLINE_CLI_PROGRAM, program());
    std::filesystem::remove_all(data_dir());
    env_overrides_ = {{"NETWORK_WATCH_LOG", watch_log().string()}};
    env_removed_ = {"QUELT_TELEMETRY_DSN", "QUELT_APP_CONFIG_URLS", "QUELT_BUNDLED_APP_CONFIG",
                    "QUELT_TELEMETRY_TEST", "QUELT_TELEMETRY_SELF_TEST"};
  }

  std::filesystem::path watch_log() const { return watch_ / "network.log"; }
  std::string watched() const {
    return std::filesystem::exists(watch_log()) ? testing::read_text_file(watch_log()) : "";
  }

  std::optional<int> exit_code() {
    const auto status = pty_->wait_exit(30s);
    return status ? std::optional<int>(status->code()) : std::nullopt;
  }

  static std::string on_screen(std::string_view line) {
    std::string text(line.substr(0, line.size() - 1));
    return text + "\r\n";
  }

  testing::TempDir watch_;
};

TEST_F(OfflineStart, ADefaultBuildReachesNoHostAndSaysItHasNoProvider) {
  if (!built_in_app_config_urls().empty() || !built_in_telemetry_dsn().empty()) {
    GTEST_SKIP() << "this build names its provider's addresses";
  }
  start();
  ASSERT_TRUE(choose("登录", 0));
  ASSERT_TRUE(see(on_screen(kNoProviderAddressLine) + "\r\n[OFF] ─────── 主菜单 ───────"));
  ASSERT_TRUE(choose("登录", 2));  // 退出
  ASSERT_TRUE(see("再见！"));
  EXPECT_EQ(exit_code(), 0);

  start({"heartbeat"});
  ASSERT_TRUE(see(on_screen(kNoProviderAddressLine)));
  EXPECT_EQ(exit_code(), 1);

  EXPECT_EQ(watched(), "");
}

// The watch itself: a settings address off the loopback is caught.
TEST_F(OfflineStart, TheWatchRecordsALookupOffTheLoopback) {
  std::erase(env_removed_, "QUELT_APP_CONFIG_URLS");
  env_overrides_.emplace_back("QUELT_APP_CONFIG_URLS", "https://settings.example.invalid/a.json");
  start();
  ASSERT_TRUE(choose("登录", 2));  // 退出
  ASSERT_TRUE(see("再见！"));
  EXPECT_EQ(exit_code(), 0);
  EXPECT_NE(watched().find("lookup settings.example.invalid\n"), std::string::npos) << watched();
}

}  // namespace
}  // namespace quelt::cli
