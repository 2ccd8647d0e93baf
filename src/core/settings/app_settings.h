#pragma once
// The application settings the operator publishes, as far as the front end
// reads them: where the panel and its API live, the delay-test switches and
// the update offer. The loader of the remote document fills the rest of the
// document in later; until then the front end runs on `defaults()`.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/session/sspanel_settings.h"
#include "core/settings/delay_test_settings.h"
#include "core/settings/remote_source_ref.h"
#include "panel/sspanel_metron_config.h"

namespace quelt {

// The update offer: the newest version and a download URL per platform
// ("cli" is the front end's).
struct UpdateInfo {
  std::string latest_version{};
  std::map<std::string, std::string> downloads{};
};

struct ApiUrlEntry {
  std::string url{};
  // The entry serves subscriptions rather than the panel API.
  bool is_subscription = false;
};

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

// The SSPanel (Metron theme) section: the panel's registration, payment and
// shop settings, where subscriptions are fetched, and the section's own
// remote document.
struct SspanelMetronSection {
  std::optional<panel::SSPanelRegisterConfig> register_{};
  std::vector<panel::SSPanelPaymentMethod> payment_methods{};
  std::vector<panel::SSPanelShopConfig> shop{};
  std::optional<SspanelSubscriptionConfig> subscription{};
  RemoteSourceRef source{};
  bool show_traffic_details = false;
};

struct AppSettings {
  // The first panel API URL (the first subscription URL when every entry
  // serves subscriptions; empty without entries).
  std::string primary_api_url{};
  std::string panel_type{};
  std::vector<std::string> subscription_api_urls{};
  std::optional<UpdateInfo> update_info{};
  DelayTestSettings delay_test{};
  std::optional<SspanelMetronSection> sspanel_metron_config{};
  // "key=value" texts appended to subscription URLs.
  std::vector<std::string> subscription_params{};
  ApiSettings api_settings{};
  // Replaces the computed User-Agent when not empty.
  std::string custom_user_agent{};

  // The settings when no document could be read at all.
  [[nodiscard]] static AppSettings defaults() { return AppSettings{}; }
};

}  // namespace quelt
