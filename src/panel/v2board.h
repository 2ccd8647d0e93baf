#pragma once
// The V2Board panel: login, user information, subscription and server node
// rates. XBoard, V2BoardXiao and Tessvar wrap this client (xboard.h,
// v2board_xiao.h, tessvar.h).
//
// Login goes to the client's own base URL under "/api/v1"; the other
// operations go to the session's panel address and prefix ("/api/v1" when
// the session has none) with the session's token as Authorization, over the
// shared HTTP client of that token. Replies are read from their "data"
// member; missing or mistyped members take defaults and never fail.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "panel/panel_http_client.h"
#include "panel/panel_provider.h"
#include "platform/json.h"

namespace quelt::panel {

inline constexpr std::string_view kV2BoardApiPrefix = "/api/v1";

class V2BoardClient : public PanelProvider {
 public:
  // The inner client has an HTTP client of its own (not the shared cache).
  V2BoardClient(std::string_view base_url, std::optional<std::string> proxy);

  // Keeps the trimmed text and applies it to the inner client.
  void set_user_agent(std::string_view user_agent);
  // Keeps key and path unchanged and applies them to the inner client.
  void set_middleware(std::string_view key, std::string_view path);

  // Which address an authenticated request goes to.
  enum class Address { SessionPanel, OwnBase };
  // A fresh request client for one authenticated request: the session's
  // panel URL (or this client's base URL) and prefix, the shared HTTP client
  // of (proxy, token), the token injected, the stored middleware settings and
  // User-Agent applied.
  [[nodiscard]] PanelHttpClient authed_request(const Session& session, Address address) const;

  [[nodiscard]] const std::string& base_url() const { return inner_.base_url(); }
  [[nodiscard]] const PanelHttpClient& inner() const { return inner_; }
  [[nodiscard]] const std::optional<std::string>& proxy() const { return proxy_; }

  // POST "/passport/auth/login"; the token is data.auth_data, else
  // data.token. A session of type V2Board on this client's base URL.
  PanelResult<Session> login(std::string_view email, std::string_view password,
                             std::optional<std::string_view> captcha,
                             std::stop_token stop) const override;
  // GET "/user/info", supplemented from the subscription.
  PanelResult<UserInfo> get_user_info(const Session& session, std::stop_token stop) const override;
  // GET "/user/getSubscribe".
  PanelResult<SubscriptionInfo> get_subscription(const Session& session,
                                                 std::stop_token stop) const override;
  // GET "/user/server/fetch", sent as an optional (quiet) request.
  PanelResult<std::vector<ServerRate>> fetch_server_rates(const Session& session,
                                                          std::stop_token stop) const override;

 private:
  PanelHttpClient inner_;
  std::string middleware_key_;
  std::string middleware_path_;
  std::string user_agent_;
  std::optional<std::string> proxy_;
};

// The "data" member of "/user/info"; never fails.
[[nodiscard]] UserInfo parse_v2board_user_info(const json::Value& data);
// A plan object; prices in hundredths.
[[nodiscard]] PanelPlan parse_v2board_plan(const json::Value& plan);
// The "data" array of "/user/server/fetch": entries without a non-blank
// name are skipped; a rate counts when finite and within 0 to 1000.
[[nodiscard]] std::vector<ServerRate> parse_server_rates(const json::Value& data);
// Fills an empty plan name, zero traffic and a missing reset day from the
// account's subscription (fetched with `client`); a failed subscription
// request leaves the info as it was. `tag` names the caller in log lines.
[[nodiscard]] UserInfo supplement_user_info(UserInfo info, const V2BoardClient& client,
                                            const Session& session, std::string_view tag,
                                            std::stop_token stop);

}  // namespace quelt::panel
