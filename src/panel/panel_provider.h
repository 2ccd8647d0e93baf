#pragma once
// The four operations every panel kind offers: log in, read the account's
// user information, read its subscription, read the server node rates. The
// client of each kind implements them; an operation a kind lacks answers
// through not_supported_default (NotSupported with the operation's name).
//
// Operations only read the client: several may run on one client at once.
// They block the calling thread; a stop request on `stop` aborts the HTTP
// exchange under way (the operation then fails with a Network error).

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "panel/panel_error.h"
#include "panel/panel_records.h"

namespace quelt::panel {

class PanelProvider {
 public:
  virtual ~PanelProvider() = default;

  [[nodiscard]] virtual PanelResult<Session> login(std::string_view email,
                                                   std::string_view password,
                                                   std::optional<std::string_view> captcha,
                                                   std::stop_token stop) const = 0;
  [[nodiscard]] virtual PanelResult<UserInfo> get_user_info(const Session& session,
                                                            std::stop_token stop) const = 0;
  [[nodiscard]] virtual PanelResult<SubscriptionInfo> get_subscription(
      const Session& session, std::stop_token stop) const = 0;
  // Not offered by every kind: the default is NotSupported
  // ("fetch_server_rates").
  [[nodiscard]] virtual PanelResult<std::vector<ServerRate>> fetch_server_rates(
      const Session& session, std::stop_token stop) const;

 protected:
  PanelProvider() = default;
  PanelProvider(const PanelProvider&) = default;
  PanelProvider& operator=(const PanelProvider&) = default;
  PanelProvider(PanelProvider&&) = default;
  PanelProvider& operator=(PanelProvider&&) = default;
};

}  // namespace quelt::panel
