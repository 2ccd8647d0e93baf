/*
 * Holds a V2BoardClient by value and implements PanelProvider over it. The three read calls pass
 * the session and stop token straight through. Login is defined out of line because it also
 * changes the session's panel type.
 */
#pragma once
// The XBoard panel speaks the V2Board API: every operation runs in the wrapped
// V2BoardClient, and a login answers a session of type XBoard.

#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/panel_provider.h"
#include "panel/v2board.h"

namespace quelt::panel {

class XBoardClient : public PanelProvider {
 public:
  explicit XBoardClient(V2BoardClient inner) : inner_(std::move(inner)) {}

  // Accessors to the wrapped client, so its settings can be read or changed after construction.
  [[nodiscard]] const V2BoardClient& inner() const { return inner_; }
  [[nodiscard]] V2BoardClient& inner() { return inner_; }

  PanelResult<Session> login(std::string_view email, std::string_view password,
                             std::optional<std::string_view> captcha,
                             std::stop_token stop) const override;
  PanelResult<UserInfo> get_user_info(const Session& session, std::stop_token stop) const override {
    return inner_.get_user_info(session, std::move(stop));
  }
  PanelResult<SubscriptionInfo> get_subscription(const Session& session,
                                                 std::stop_token stop) const override {
    return inner_.get_subscription(session, std::move(stop));
  }
  PanelResult<std::vector<ServerRate>> fetch_server_rates(const Session& session,
                                                          std::stop_token stop) const override {
    return inner_.fetch_server_rates(session, std::move(stop));
  }

 private:
  // The only state; every call, login included, runs through this client.
  V2BoardClient inner_;
};

}  // namespace quelt::panel
