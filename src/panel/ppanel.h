#pragma once
// The PPanel panel (panel type PPanel): login, user information and
// subscription under the API prefix "/v1". A login answers a token that
// later requests carry unchanged as Authorization. Every reply is an
// envelope {"code", "msg" or "message", "data"}: code 0 or 200 is success,
// 40002 to 40005 a lost login, anything else a refusal.
//
// The panel does not send the address of the node subscription document:
// it is built from the subscription token and the panel's public site
// configuration, which is kept per panel address for 600 seconds.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "panel/panel_http_client.h"
#include "panel/panel_provider.h"
#include "platform/json.h"

namespace quelt::panel {

inline constexpr std::string_view kPPanelApiPrefix = "/v1";

// The part of the site configuration this system uses.
struct PPanelSiteConfig {
  std::string subscribe_domain;  // trimmed, may be empty
  std::string subscribe_path;    // trimmed, may be empty
  bool pan_domain = false;       // the token becomes a sub-domain

  bool operator==(const PPanelSiteConfig&) const = default;
};

// The "data" of site-configuration replies by panel address, with the time
// each was stored. An entry is fresh while younger than kMaxAge; an
// insertion into a map of kCapacity or more entries empties it first.
// Locked only to look up and to insert. Thread-safe.
class SiteConfigCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kCapacity = 8;
  static constexpr std::chrono::seconds kMaxAge{600};

  // `now` is the monotonic clock the ages are measured on.
  explicit SiteConfigCache(Clock now = [] { return std::chrono::steady_clock::now(); });

  // A copy of the fresh entry of the address, or none.
  [[nodiscard]] std::optional<json::Value> fresh(std::string_view base_url) const;
  void store(std::string base_url, json::Value data);
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point stored;
    json::Value data;
  };

  const Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

// The process's cache, created empty on first use.
[[nodiscard]] std::shared_ptr<SiteConfigCache> process_site_config_cache();

class PPanelClient : public PanelProvider {
 public:
  // The address loses every trailing '/'; the User-Agent is trimmed.
  PPanelClient(std::string_view base_url, std::optional<std::string> proxy,
               std::string_view user_agent);

  [[nodiscard]] const std::string& base_url() const { return inner_.base_url(); }
  [[nodiscard]] const std::string& user_agent() const { return user_agent_; }
  [[nodiscard]] SiteConfigCache& site_configs() const { return *site_configs_; }
  void set_site_config_cache(std::shared_ptr<SiteConfigCache> cache) {
    site_configs_ = std::move(cache);
  }

  // A fresh request client (own HTTP client) for the login.
  [[nodiscard]] PanelHttpClient plain_request() const;
  // The request client of a session: its panel URL and prefix ("/v1" when
  // it has none), the shared HTTP client of (proxy, token), the token.
  [[nodiscard]] PanelHttpClient authed_request(const Session& session) const;

  // POST "/auth/login" {"email", "password"}; the token is data.token.
  PanelResult<Session> login(std::string_view email, std::string_view password,
                             std::optional<std::string_view> captcha,
                             std::stop_token stop) const override;
  // GET "/public/user/info", then the subscription fills plan and traffic
  // (a failed subscription only drops those fields).
  PanelResult<UserInfo> get_user_info(const Session& session, std::stop_token stop) const override;
  // The site configuration, then GET "/public/user/subscribe"; the entry
  // with traffic left and not expired (the later expiry on a tie) is chosen.
  PanelResult<SubscriptionInfo> get_subscription(const Session& session,
                                                 std::stop_token stop) const override;

 private:
  PanelHttpClient inner_;  // holds the panel address
  std::string user_agent_;
  std::optional<std::string> proxy_;
  std::shared_ptr<SiteConfigCache> site_configs_;
};

// The site configuration of the request client's panel address, from the
// cache while fresh, else GET "/common/site/config" (the result is cached).
[[nodiscard]] PanelResult<PPanelSiteConfig> site_config(const PanelHttpClient& client,
                                                        SiteConfigCache& cache,
                                                        std::stop_token stop = {});
// Reads the site configuration's "data"; never fails.
[[nodiscard]] PPanelSiteConfig parse_site_config(const json::Value& data);
// The envelope check: "data" (null when missing) on code 0 or 200;
// AuthFailed on 40002 to 40005; InvalidResponse "Missing code in {op}
// response" without an integer code; Api with the message otherwise.
[[nodiscard]] PanelResult<json::Value> check_ppanel_response(const json::Value& reply,
                                                             std::string_view operation);
// A plan of a subscription entry, none without an integer "id". Prices stay
// in the panel's unit.
[[nodiscard]] std::optional<PanelPlan> parse_ppanel_plan(const json::Value& value);
// Booleans, non-zero integers, and the texts "1"/"true"/"0"/"false" in any
// case; the default for everything else.
[[nodiscard]] bool json_as_bool(const json::Value& value, bool default_value);
// The subscription address of a token: on a sub-domain of the subscribe
// domain, at the subscribe path, or at the panel's own "/v1/subscribe/config".
[[nodiscard]] std::string ppanel_subscribe_url(const PPanelSiteConfig& site, std::string_view token,
                                               std::string_view panel_url);

}  // namespace quelt::panel
