/*
 * Tests how parsed AppSettings reach the core's cells. The fixture sets the app version to 2.3.7
 * so that {version} placeholders resolve. It resets the engine's extra hosts on teardown, because
 * that map lives outside the core. apply_app_settings copies each section into its cell, and
 * cache_app_settings refills cells from a settings value. fill_pre_proxy_config,
 * apply_campus_hosts and set_api_endpoints each handle one section.
 */
#include "core/settings/app_settings_apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/core_fixture.h"
#include "core/settings/app_settings_parse.h"
#include "foundation/process_slots.h"
#include "foundation/user_agent.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

// A single shadowsocks node, used as the pre-proxy section's only node.
constexpr char kPreProxyNode[] =
    R"({"name":"hop","type":"ss","server":"127.0.0.1","port":8388,"password":"p","cipher":"aes-128-gcm"})";

class AppSettingsApply : public ::testing::Test {
 protected:
  AppSettingsApply() {
    set_app_identity(core_->identity, "cli.linux.test", "2.3.7");
    logs_.clear();
  }
  // Hosts set by the campus test would otherwise outlive this core.
  ~AppSettingsApply() override { set_engine_extra_hosts({}); }

  AppSettings settings_of(std::string_view document) {
    // A document that fails to parse makes value() throw, which fails the test.
    return parse_app_settings(document).value();
  }

  core_testing::TestCoreEnv env_;
  CoreHandle core_ = env_.create();
  testing::LogCapture logs_;
};

TEST_F(AppSettingsApply, OnlySspanelMetronPanelsGetTheSspanelConfiguration) {
  const std::optional<std::string> raw = R"({"paymentMethods":[{"type":"alipay","name":"A"}]})";
  // Only "sspanel_metron" gets the sspanel configuration from the raw document. Plain "sspanel"
  // leaves the cell empty, and the cell is reset before each row.
  for (const auto& [panel_type, injected] :
       {std::pair("sspanel", false), std::pair("sspanel_metron", true)}) {
    SCOPED_TRACE(panel_type);
    *lock_recover(core_->sspanel_config, "sspanel_config") = std::nullopt;
    AppSettings settings = settings_of(R"({"apiSettings":{"urls":[]}})");
    settings.panel_type = panel_type;
    apply_app_settings(*core_, settings, raw);
    EXPECT_EQ(lock_recover(core_->sspanel_config, "sspanel_config")->has_value(), injected);
  }
}

TEST_F(AppSettingsApply, CellsTakeTheirSections) {
  AppSettings settings = settings_of(R"({"apiSettings":{"urls":[],"key":"k","path":"/p"},
      "customUserAgent":"App/{version}","dns":{"enabled":true},
      "customHeaders":[{"key":"X-A","value":"1"}],"features":{"showNodeRate":false},
      "userSubscription":{"maxCount":9},"clashRulesUrls":[{"url":"https://r.test"}],
      "officialWebsites":[{"url":" https://site.test "}],
      "sspanelMetronConfig":{"subscription":{"domain":"d"}}})");
  apply_app_settings(*core_, settings, std::nullopt);
  // apply_app_settings rewrites the user agent in place, turning App/{version} into App/2.3.7. The
  // site URL below loses its surrounding spaces.
  EXPECT_EQ(settings.custom_user_agent, "App/2.3.7");
  EXPECT_TRUE(lock_recover(core_->cached_oss_dns, "t")->has_value());
  EXPECT_EQ(lock_recover(core_->cached_custom_headers, "t")->size(), 1U);
  EXPECT_FALSE(*lock_recover(core_->cached_show_node_rate, "t"));
  EXPECT_EQ(lock_recover(core_->cached_user_sub_cfg, "t")->max_count, 9U);
  EXPECT_EQ(lock_recover(core_->cached_clash_rules, "t")->size(), 1U);
  EXPECT_EQ(*lock_recover(core_->middleware_key, "t"), "k");
  EXPECT_EQ(*lock_recover(core_->cached_site_url, "t"), "https://site.test");
  ASSERT_TRUE(lock_recover(core_->cached_sspanel_subscription, "t")->has_value());
  EXPECT_TRUE(
      logs_.contains("[OSS] clashRulesUrls 已更新，下次生成配置按新列表拉取 before=0 after=1"));

  // A section that only names a document the expansion did not bring keeps
  // the cell; a document without the section empties it.
  cache_app_settings(
      *core_, settings_of(R"({"apiSettings":{"urls":[]},"sspanelMetronConfig":"https://s.test"})"));
  EXPECT_TRUE(lock_recover(core_->cached_sspanel_subscription, "t")->has_value());
  cache_app_settings(*core_, settings_of(R"({"apiSettings":{"urls":[]}})"));
  EXPECT_FALSE(lock_recover(core_->cached_sspanel_subscription, "t")->has_value());
}

TEST_F(AppSettingsApply, PreProxyIsLeftAloneWhenTheEngineBinaryIsInstalled) {
  const PreProxySection section{.nodes = {kPreProxyNode}, .enabled = true, .forced = false};
  // While an engine binary named mihomo sits in the engines directory, the pre-proxy stays off.
  // Without it, the pre-proxy is enabled on standalone port 2090.
  const auto binary = std::filesystem::path(engines_dir(core_->data_dir())) / "mihomo";
  testing::write_text_file(binary, "engine");
  fill_pre_proxy_config(*core_, section);
  EXPECT_FALSE(core_->pre_proxy_manager().is_enabled());

  std::filesystem::remove(binary);
  fill_pre_proxy_config(*core_, section);
  EXPECT_TRUE(core_->pre_proxy_manager().is_enabled());
  EXPECT_EQ(core_->pre_proxy_manager().standalone_port(), 2090);
}

TEST_F(AppSettingsApply, ChangedCampusMapReachesTheEngineHostsOnce) {
  // The domain appears twice, and the later IP wins, leaving one host.
  const AppSettings settings = settings_of(R"({"apiSettings":{"urls":[]},"campusNetwork":[
      {"domain":"c.test","ip":"192.0.2.1"},{"domain":"c.test","ip":"192.0.2.2"}]})");
  apply_campus_hosts(*core_, settings);
  EXPECT_EQ(engine_extra_hosts(), (ExtraHostsMap{{"c.test", {"192.0.2.2"}}}));
  EXPECT_TRUE(logs_.contains("[AppSettings] campusNetwork → 引擎 hosts 快照 host_count=1"));
  EXPECT_TRUE(logs_.contains("[load_app_settings.campus]"));

  // Applying the same map again logs nothing. So does a section that only names a URL, which also
  // keeps the existing host.
  logs_.clear();
  apply_campus_hosts(*core_, settings);
  apply_campus_hosts(
      *core_, settings_of(R"({"apiSettings":{"urls":[]},"campusNetwork":"https://c.test/map"})"));
  EXPECT_TRUE(logs_.find("campusNetwork").empty());
  EXPECT_TRUE(logs_.find("load_app_settings.campus").empty());
  EXPECT_EQ(engine_extra_hosts().size(), 1U);
}

TEST_F(AppSettingsApply, EndpointListKeepsCurrentAndMarksWhileUnchanged) {
  const AppSettings two = settings_of(
      R"({"apiSettings":{"urls":[{"url":"https://a.test"},{"url":"https://b.test"}]}})");
  {
    auto state = lock_recover(core_->api_endpoints, "t");
    state->endpoints = {"https://a.test", "https://b.test"};
    state->current = "https://b.test";
    state->failures = {{"https://a.test", 5}, {"https://gone.test", 7}};
  }
  // An unchanged list keeps current and every mark, including the mark for an endpoint that is no
  // longer listed.
  set_api_endpoints(*core_, two);
  {
    auto state = lock_recover(core_->api_endpoints, "t");
    EXPECT_EQ(state->current, "https://b.test");
    EXPECT_EQ(state->failures.size(), 2U);
  }
  EXPECT_TRUE(logs_.contains("[ApiEndpoint] 端点列表已更新: 2 个"));

  // A changed list clears current and drops the marks for URLs it no longer has. With no
  // officialWebsites section, the site URL becomes empty.
  set_api_endpoints(*core_, settings_of(R"({"apiSettings":{"urls":[{"url":"https://a.test"}]}})"));
  auto state = lock_recover(core_->api_endpoints, "t");
  EXPECT_FALSE(state->current.has_value());
  EXPECT_EQ(state->failures, (std::map<std::string, std::uint64_t>{{"https://a.test", 5}}));
  EXPECT_EQ(*lock_recover(core_->cached_site_url, "t"), "");
}

}  // namespace
}  // namespace quelt
