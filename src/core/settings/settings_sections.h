#pragma once
// The service sections of the app settings document that the document
// reader reads key by key (delay test, customer service, features, DNS,
// extra subscriptions, user subscription, notices, languages, device
// limit): their records and readers. A value of the wrong JSON type counts
// as absent and takes the field's default. The readers log only where a
// comment says so.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/settings/delay_test_settings.h"
#include "core/settings/extra_subscriptions_config.h"
#include "core/settings/list_sections.h"
#include "core/settings/oss_dns_settings.h"
#include "core/settings/user_subscription_policy.h"

namespace quelt {

struct ChatwootConfig {
  std::string base_url{};
  std::string mode{};
  std::optional<std::string> native_inbox_identifier{};
  std::optional<std::string> webview_website_token{};
  std::vector<std::string> custom_attributes{};
};

struct CustomerServiceConfig {
  std::string provider{};
  std::string display_mode{};
  std::optional<ChatwootConfig> chatwoot{};
  std::optional<std::string> crisp_website_id{};
  struct Custom {
    std::string value{};
    std::string kind{"url"};  // "url" or "html"
  };
  std::optional<Custom> custom{};
  bool show_login_entry = false;
};

struct ResetTrafficRule {
  std::string mode{"threshold"};  // "hidden", "always" or "threshold"
  std::uint32_t threshold = 80;   // 1..100
};

struct ShopFeatures {
  std::vector<std::string> priority_keywords{};
  std::string periodic_tip{};
  std::string onetime_tip{};
  ResetTrafficRule reset_traffic{};
  bool enable = true;
  bool surplus_enable = false;
  bool show_period_category = true;
};

struct FeatureFlags {
  ShopFeatures shop{};
  std::vector<std::uint32_t> deposit_amounts{};
  bool coupon = true;
  bool giftcard = true;
  bool commission_transfer = false;
  bool coupon_fetch = true;
  bool checkin = true;
  bool lucky_checkin = true;
  bool new_period = true;
  bool auto_renewal = true;
  bool delete_account = true;
  bool ticket = true;
  bool invite = true;
  bool traffic_detail = true;
  bool change_password = true;
  bool per_app_proxy = true;
  bool telegram_binding = true;
  bool default_ipv6_enabled = false;
  bool show_node_rate = true;
  bool show_node_type = true;
  bool expand_package_info = false;
  std::uint32_t subscription_auto_refresh_hours = 0;
};

struct NoticesConfig {
  std::vector<Notice> items{};
  bool fetch_from_panel = true;
  bool popup_once = true;
};

struct I18nSettings {
  std::vector<std::string> supported_locales{};
  bool enabled = true;
};

// The device-limit section as the settings carry it (the device guard reads
// the section again by its own rules).
struct AppManageSettings {
  std::vector<std::string> report_urls{};
  std::string report_prefix{"/rp"};
  std::string encryption_key{};
  bool encryption_enabled = true;
  bool encryption_path = true;
  bool encryption_param = true;
  std::uint32_t interval_seconds = 60;  // 1..2147483647
  bool enabled = false;
  bool report_ip = false;
  bool show_customer_service = true;
  bool show_website = true;
};

// The nine locales, "en" first, enabled.
[[nodiscard]] I18nSettings default_supported_locales();

// Logs a WARN when the test URL's scheme contradicts the method.
[[nodiscard]] DelayTestSettings parse_delay_test_settings(const nlohmann::json* value);
[[nodiscard]] std::optional<CustomerServiceConfig> parse_customer_service(
    const nlohmann::json* value);
// `telegram`: the document's `telegram` value, whose `binding` is the
// default of telegramBinding.
[[nodiscard]] FeatureFlags parse_feature_flags(const nlohmann::json* value,
                                               const nlohmann::json* telegram);
// Absent when the section configures nothing.
[[nodiscard]] std::optional<OssDnsSettings> parse_oss_dns_settings(const nlohmann::json* value);
[[nodiscard]] ExtraSubscriptionsConfig parse_extra_subscriptions(const nlohmann::json* value);
[[nodiscard]] UserSubscriptionPolicy parse_user_subscription_policy(const nlohmann::json* value);
[[nodiscard]] NoticesConfig parse_notices_config(const nlohmann::json* value);
[[nodiscard]] I18nSettings parse_i18n_settings(const nlohmann::json* value);
// Logs a WARN when the section is missing or not an object, and a DEBUG
// summary (report URLs redacted) otherwise.
[[nodiscard]] std::optional<AppManageSettings> parse_app_manage_config(const nlohmann::json* value);

}  // namespace quelt
