#pragma once
// The application settings the operator publishes, as far as the front end
// reads them: where the panel and its API live, the delay-test switches and
// the update offer. The loader of the remote document fills the rest of the
// document in later; until then the front end runs on `defaults()`.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/settings/delay_test_settings.h"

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
};

struct AppSettings {
  // The first panel API URL (the first subscription URL when every entry
  // serves subscriptions; empty without entries).
  std::string primary_api_url{};
  std::string panel_type{};
  std::vector<std::string> subscription_api_urls{};
  std::optional<UpdateInfo> update_info{};
  DelayTestSettings delay_test{};
  ApiSettings api_settings{};

  // The settings when no document could be read at all.
  [[nodiscard]] static AppSettings defaults() { return AppSettings{}; }
};

}  // namespace quelt
