#pragma once
// Panels that speak the V2Board API under another name. Every operation runs
// in the wrapped V2BoardClient; a login answers a session of the panel's own
// type, so that a restored session finds its way back to the same client.

#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/panel_provider.h"
#include "panel/panel_type.h"
#include "panel/v2board.h"

namespace quelt::panel {

class V2BoardRebrandClient : public PanelProvider {
 public:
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

 protected:
  V2BoardRebrandClient(V2BoardClient inner, PanelType type)
      : inner_(std::move(inner)), type_(type) {}

  V2BoardClient inner_;
  PanelType type_;
};

class XBoardClient : public V2BoardRebrandClient {
 public:
  explicit XBoardClient(V2BoardClient inner)
      : V2BoardRebrandClient(std::move(inner), PanelType::XBoard) {}
};

class V2BoardXiaoClient : public V2BoardRebrandClient {
 public:
  explicit V2BoardXiaoClient(V2BoardClient inner)
      : V2BoardRebrandClient(std::move(inner), PanelType::V2BoardXiao) {}
};

// Tessvar differs in the user information only: it goes to this client's own
// base URL (prefix and token from the session), counts the online devices
// from "alive_ip" and always allows the check-in.
class TessvarClient : public V2BoardRebrandClient {
 public:
  explicit TessvarClient(V2BoardClient inner)
      : V2BoardRebrandClient(std::move(inner), PanelType::Tessvar) {}

  PanelResult<UserInfo> get_user_info(const Session& session, std::stop_token stop) const override;
};

}  // namespace quelt::panel
