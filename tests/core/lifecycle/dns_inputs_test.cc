/*
 * Checks how the core picks DNS inputs: whether a user's custom DNS URL is let through, and what
 * DNS configuration inject_dns_settings returns from the operator's cached settings or from the
 * user's own stored configuration. The fixture creates one core per test in SetUp. set_oss
 * overwrites that core's cached_oss_dns under its lock, so each case or step sees only the
 * settings written last.
 */
#include "core/lifecycle/dns_inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

class DnsInputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create();
    ASSERT_NE(core_, nullptr);
  }
  void set_oss(std::optional<OssDnsSettings> settings) {
    *lock_recover(core_->cached_oss_dns, "cached_oss_dns") = std::move(settings);
  }

  core_testing::TestCoreEnv env_;
  CoreHandle core_;
};

TEST_F(DnsInputsTest, AUserDnsUrlNeedsTheOperatorsPermission) {
  struct Case {
    std::string name;
    std::optional<std::string> url;
    std::optional<OssDnsSettings> settings;
    std::optional<std::string> expected;
  };
  const OssDnsSettings allowed{.allow_user_custom_dns = true};
  // A URL is returned untouched, surrounding spaces included, only when operator settings exist
  // and allow it; an absent or all-blank URL gives nullopt even when allowed.
  const std::vector<Case> cases = {
      {"allowed, kept untrimmed", " https://dns.example/q ", allowed, " https://dns.example/q "},
      {"no url", std::nullopt, allowed, std::nullopt},
      {"blank url", "  ", allowed, std::nullopt},
      {"no operator settings", "https://dns.example/q", std::nullopt, std::nullopt},
      {"not allowed", "https://dns.example/q", OssDnsSettings{}, std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    set_oss(row.settings);
    EXPECT_EQ(allowed_custom_dns_url(*core_, row.url), row.expected);
  }
}

TEST_F(DnsInputsTest, TheOperatorsSettingsBecomeTheDnsConfiguration) {
  OssDnsSettings settings{.enabled = true,
                          .proxy_dns_domestic_first = true,
                          .nameservers = {"", "223.5.5.5"},
                          .proxy_server_nameservers = {"https://doh.example/q"}};
  set_oss(settings);
  EXPECT_EQ(inject_dns_settings(*core_, false),
            R"({"enabled":true,"proxy_dns_domestic_first":true,)"
            R"("proxy_server_nameservers":["https://doh.example/q"],)"
            R"("servers":[{"address":"223.5.5.5","group":"nameserver"}]})");

  settings.app_bootstrap_dns = {"", "tls://dns.example", "1.0.0.1"};
  set_oss(settings);
  const auto with_bootstrap = json::parse(inject_dns_settings(*core_, false).value_or("")).value();
  EXPECT_EQ(with_bootstrap["servers"].back(),
            json::parse(R"({"address":"1.0.0.1","group":"default-nameserver"})").value());

  testing::LogCapture logs;
  // Passing true skips the operator's settings entirely and logs that the authorized user DNS is
  // used instead.
  EXPECT_EQ(inject_dns_settings(*core_, true), std::nullopt);
  EXPECT_TRUE(logs.contains("[QueltCore] 用户自定义 DNS（已授权）→ 跳过 OSS，使用用户 DNS"));

  settings.enabled = false;
  set_oss(settings);
  // Settings that are disabled and no settings at all both give nullopt.
  EXPECT_EQ(inject_dns_settings(*core_, false), std::nullopt);
  set_oss(std::nullopt);
  EXPECT_EQ(inject_dns_settings(*core_, false), std::nullopt);
}

TEST_F(DnsInputsTest, TheUsersOwnDnsConfigurationWinsOverEverything) {
  *lock_recover(core_->dns_config_json, "dns_config_json") = R"({"enabled":false})";
  set_oss(std::nullopt);
  // The user's stored dns_config_json is returned verbatim, even when there are no operator
  // settings.
  EXPECT_EQ(inject_dns_settings(*core_, true), R"({"enabled":false})");
}

}  // namespace
}  // namespace quelt
