#pragma once
// The SSPanel panel with the Metron theme (panel type SSPanelMetron): login,
// the session it yields, and the account operations built on it.
//
// A login answers with session cookies; the session token is then the kept
// cookies ("PHPSESSID=...; uid=...") and goes out as the Cookie header of
// later requests. When a login sets no usable cookie, the token is the
// standard Base64 of "email:password" instead and every later request logs in
// again first on the session's shared HTTP client, whose cookie store then
// carries the fresh session.
//
// Replies are objects whose "ret" is 1 on success and whose "msg" carries
// the panel's message. The client keeps no state between operations; several
// may run at once.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "panel/panel_http_client.h"
#include "panel/panel_provider.h"
#include "panel/sspanel_metron_config.h"
#include "platform/http.h"
#include "platform/json.h"

namespace quelt::panel {

class ClassNameCache;

class SSPanelClient : public PanelProvider {
 public:
  // `base_url` loses every trailing '/'; there is no API prefix. Class names
  // are cached in the process's cache unless set_class_name_cache says
  // otherwise.
  SSPanelClient(std::string_view base_url, std::string_view user_agent,
                std::optional<std::string> proxy, std::optional<SSPanelMetronConfig> metron_config);

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const std::string& user_agent() const { return user_agent_; }
  [[nodiscard]] const std::optional<std::string>& proxy() const { return proxy_; }
  [[nodiscard]] const std::optional<SSPanelMetronConfig>& metron_config() const {
    return metron_config_;
  }
  [[nodiscard]] ClassNameCache& class_names() const { return *class_names_; }
  void set_class_name_cache(std::shared_ptr<ClassNameCache> cache) {
    class_names_ = std::move(cache);
  }

  // POST "/auth/login" as a form on a request client made for this login.
  // "ret" other than 1 fails with AuthFailed carrying "msg".
  PanelResult<Session> login(std::string_view email, std::string_view password,
                             std::optional<std::string_view> captcha,
                             std::stop_token stop) const override;
  // GET "/getuserinfo": the account from info.user, the plan name from its
  // class.
  PanelResult<UserInfo> get_user_info(const Session& session, std::stop_token stop) const override;
  // GET "/getuserinfo": the subscription address from info.subInfo, else
  // built from the subscription token.
  PanelResult<SubscriptionInfo> get_subscription(const Session& session,
                                                 std::stop_token stop) const override;

  // The session's shared request client: the session's panel URL, no
  // prefix, the shared HTTP client of (proxy, token), this User-Agent.
  [[nodiscard]] PanelHttpClient session_client(const Session& session) const;
  // GET of a path for the session: with a cookie token as the Cookie header,
  // else after logging in again with the credential token.
  [[nodiscard]] PanelResult<json::Value> authed_get(const Session& session, std::string_view path,
                                                    std::stop_token stop) const;

  [[nodiscard]] static PanelResult<json::Value> get_with_session(const PanelHttpClient& client,
                                                                 std::string_view path,
                                                                 std::string_view cookie,
                                                                 std::stop_token stop);
  [[nodiscard]] static PanelResult<json::Value> get_with_relogin(const PanelHttpClient& client,
                                                                 std::string_view path,
                                                                 std::string_view token,
                                                                 std::stop_token stop);

 private:
  std::string base_url_;
  std::string user_agent_;
  std::optional<std::string> proxy_;
  std::optional<SSPanelMetronConfig> metron_config_;
  std::shared_ptr<ClassNameCache> class_names_;
};

// Logs in again with a credential token (Base64 of "email:password") on the
// given client; AuthFailed without a request when the token does not decode
// to UTF-8 text with a ':'. The reply's "ret" is not examined.
[[nodiscard]] std::expected<void, PanelError> relogin(const PanelHttpClient& client,
                                                      std::string_view token,
                                                      std::stop_token stop = {});

// Succeeds when "ret" is the integer 1; otherwise Api with "msg".
[[nodiscard]] std::expected<void, PanelError> check_sspanel_response(const json::Value& reply);

// The kept session cookies of a reply's Set-Cookie headers (PHPSESSID, uid,
// key, email, ip, expire_in; names compared without regard to case,
// "phpsessid" written "PHPSESSID"), joined as "name=value; name=value".
[[nodiscard]] std::optional<std::string> extract_session_cookie(
    const std::vector<http::HttpHeader>& headers);

// True when the token holds "PHPSESSID=", "uid=", "key=" or "email=".
[[nodiscard]] bool looks_like_session_cookie(std::string_view token);

}  // namespace quelt::panel
