#pragma once
// The application settings the operator publishes (the remote app settings
// document), as parse_app_settings reads them: where the panel and its API
// live, the features the front end offers, the delay-test, DNS, header,
// subscription, rule, pre-proxy and campus-network settings the core
// applies, and the update offer. Plain owned data: copied and moved freely
// between threads. The loader owns it until it hands it to the front end;
// the core keeps copies of its sections in its cells.

#include <optional>
#include <string>
#include <vector>

#include "core/settings/clash_rules_source.h"
#include "core/settings/custom_header.h"
#include "core/settings/delay_test_settings.h"
#include "core/settings/extra_subscriptions_config.h"
#include "core/settings/list_sections.h"
#include "core/settings/oss_dns_settings.h"
#include "core/settings/remote_source_sections.h"
#include "core/settings/settings_sections.h"
#include "core/settings/sspanel_section.h"
#include "core/settings/user_subscription_policy.h"

namespace quelt {

struct ApiSettings {
  std::vector<ApiUrlEntry> urls{};
  // Subscription hosts of the main subscription, tried before the panel's.
  std::vector<std::string> subscription_urls{};
  // Key and path of the encrypted subscription URL scheme; both set: on.
  std::string key{};
  std::string path{};
  // Path before the token of a subscription URL ("/sub" when the document
  // names none).
  std::string subscription_prefix{};
};

struct AppSettings {
  // The first panel API URL (the first subscription URL when every entry
  // serves subscriptions; empty without entries).
  std::string primary_api_url{};
  std::string panel_type{};
  // The URLs of the subscription entries of apiSettings.urls.
  std::vector<std::string> subscription_api_urls{};
  std::optional<UpdateInfo> update_info{};
  DelayTestSettings delay_test{};
  std::optional<CustomerServiceConfig> customer_service{};
  std::optional<SspanelMetronSection> sspanel_metron_config{};
  // "key=value" texts appended to subscription URLs.
  std::vector<std::string> subscription_params{};
  std::string app_name{};
  ApiSettings api_settings{};
  FeatureFlags features{};
  TelegramConfig telegram{};
  std::vector<SocialMediaLink> social_media{};
  // Replaces the computed User-Agent when not empty.
  std::string custom_user_agent{};
  std::vector<OfficialWebsite> official_websites{};
  std::vector<InviteUrl> invite_urls{};
  QuickLinksSection quick_links{};
  NoticesConfig notices{};
  PreProxySection pre_proxy{};
  std::vector<ClashRulesSource> clash_rules_urls{};
  // The `deviceLimit` section.
  std::optional<AppManageSettings> app_manage{};
  I18nSettings i18n = default_supported_locales();
  std::optional<CampusNetworkSection> campus_network{};
  std::optional<OssDnsSettings> dns{};
  std::vector<CustomHeader> custom_headers{};
  ExtraSubscriptionsConfig extra_subscriptions{};
  UserSubscriptionPolicy user_subscription{};
  // The engine kind the operator names, trimmed and lower case.
  std::string engine{};
  std::optional<std::string> site_identifier{};
  // The document's `sspanelMetronConfig` object as compact JSON.
  std::optional<std::string> sspanel_metron_raw{};

  // The settings when no document could be read at all.
  [[nodiscard]] static AppSettings defaults() { return AppSettings{}; }
};

}  // namespace quelt
