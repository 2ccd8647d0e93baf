#pragma once
// The one value that holds the client of the panel kind in use and routes
// the four panel operations to it (a plain match on the variant). XBoard,
// V2BoardXiao and Tessvar run the V2Board operations of their wrapped
// client (Tessvar has its own user information); SSPanel and PPanel do not
// offer the server rates (NotSupported "fetch_server_rates", no request).
//
// A PanelClient is only read by its operations: several may run on one
// value at once. Operations block the calling thread; a stop request on
// `stop` aborts the HTTP exchange under way.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>
#include <variant>
#include <vector>

#include "panel/panel_provider.h"
#include "panel/ppanel.h"
#include "panel/sspanel.h"
#include "panel/v2board.h"
#include "panel/v2board_rebrand.h"

namespace quelt::panel {

// How long the bounded server-rates call waits.
inline constexpr std::chrono::milliseconds kServerRatesBudget = std::chrono::seconds(5);

class PanelClient {
 public:
  // The variant index is the order of the alternatives.
  using Variant = std::variant<TessvarClient, V2BoardClient, V2BoardXiaoClient, XBoardClient,
                               SSPanelClient, PPanelClient>;

  explicit PanelClient(Variant client) : client_(std::move(client)) {}

  [[nodiscard]] const Variant& variant() const { return client_; }
  [[nodiscard]] const PanelProvider& provider() const;

  [[nodiscard]] PanelResult<Session> login(std::string_view email, std::string_view password,
                                           std::optional<std::string_view> captcha,
                                           std::stop_token stop = {}) const {
    return provider().login(email, password, captcha, std::move(stop));
  }
  [[nodiscard]] PanelResult<UserInfo> get_user_info(const Session& session,
                                                    std::stop_token stop = {}) const {
    return provider().get_user_info(session, std::move(stop));
  }
  [[nodiscard]] PanelResult<SubscriptionInfo> get_subscription(const Session& session,
                                                               std::stop_token stop = {}) const {
    return provider().get_subscription(session, std::move(stop));
  }
  [[nodiscard]] PanelResult<std::vector<ServerRate>> fetch_server_rates(
      const Session& session, std::stop_token stop = {}) const {
    return provider().fetch_server_rates(session, std::move(stop));
  }

  // fetch_server_rates within `budget` (measured on the monotonic clock from
  // the call's start). A result that is there when the budget runs out wins;
  // otherwise the request is aborted and the call fails with Network
  // Timeout, the late answer never seen.
  [[nodiscard]] PanelResult<std::vector<ServerRate>> fetch_server_rates_bounded(
      const Session& session, std::stop_token stop = {},
      std::chrono::milliseconds budget = kServerRatesBudget) const;

 private:
  Variant client_;
};

}  // namespace quelt::panel
