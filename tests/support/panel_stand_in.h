#pragma once
// A V2Board-style panel for tests: one account (e-mail and password), the
// login, the user information and the subscription link, and the
// subscription itself (Shadowsocks share links) on the same local server.
// Each node has its own listener on 127.0.0.2 (127.0.0.1 counts as a
// placeholder server and is dropped by the front end's choices); a dead
// node names a port held refused (support/dead_port.h), so a delay test of
// it fails at once.
//
// All member functions are thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.h"

namespace quelt::testing {

struct StandInNode {
  std::string name;
  bool alive = true;
};

// What the account's plan allows. V2Board serves an empty subscription to an
// account that is not in use; only its account data says why.
enum class StandInAccount {
  Active,
  Expired,        // the plan ended (expired_at in the past)
  TrafficUsedUp,  // upload and download have reached the allowance
};

class PanelStandIn {
 public:
  // Answers a wrong password with 500 and the message "邮箱或密码错误", as
  // V2Board does; every request that needs the login checks its token.
  PanelStandIn(std::string email, std::string password, std::vector<StandInNode> nodes);
  ~PanelStandIn();
  PanelStandIn(const PanelStandIn&) = delete;
  PanelStandIn& operator=(const PanelStandIn&) = delete;

  // "http://127.0.0.1:PORT" (no trailing "/").
  std::string url() const;
  std::uint16_t port() const;

  // The subscription serves these nodes from now on (new listeners).
  void set_nodes(std::vector<StandInNode> nodes);
  // The panel no longer accepts the token it issued (403 with a JSON body):
  // the core's "panel_auth_invalid".
  void revoke_logins();
  // The account's state from now on (Active at first).
  void set_account(StandInAccount account);
  // Stops answering: the port is closed from now on, as for a panel that
  // is down.
  void stop();

  // The token a successful login hands out.
  static constexpr std::string_view kToken = "standin-token-0123456789";
  // The subscription's own token, another one as on a real panel.
  static constexpr std::string_view kSubscriptionToken = "standin-subscription-9876543210";

  std::vector<RecordedRequest> requests() const;
  // How many requests of `path` arrived.
  std::size_t count(std::string_view path) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelt::testing
