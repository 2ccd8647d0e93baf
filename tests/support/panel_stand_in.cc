#include "support/panel_stand_in.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/base64.h"
#include "platform/json.h"
#include "support/node_ports.h"

namespace quelt::testing {
namespace {

constexpr std::string_view kNodeHost = "127.0.0.2";
constexpr std::string_view kSubscribePath = "/api/v1/client/subscribe";

constexpr std::int64_t kAllowance = 107374182400;  // 100 GiB
constexpr std::int64_t kFarFuture = 4102444800;    // 2100
constexpr std::int64_t kPast = 1000000000;         // 2001

// Wraps a text as {"message": text}, the body shape of the panel's error answers.
std::string panel_message(std::string_view message) {
  return json::dump(json::Value{{"message", std::string(message)}});
}

}  // namespace

class PanelStandIn::Impl {
 public:
  Impl(std::string email, std::string password)
      : email_(std::move(email)), password_(std::move(password)) {}

  void install() {
    server_.handle("POST", "/api/v1/passport/auth/login",
                   [this](const RecordedRequest& request) { return login(request); });
    server_.handle("GET", "/api/v1/user/info", [this](const RecordedRequest& request) {
      // plan_state supplies the allowance, traffic and end; the identity fields are added on top.
      return authed(request, [this] {
        json::Value data = plan_state();
        data["email"] = email_;
        data["plan_id"] = 1;
        data["uuid"] = "standin-uuid";
        return json::Value{{"data", std::move(data)}};
      });
    });
    server_.handle("GET", "/api/v1/user/getSubscribe", [this](const RecordedRequest& request) {
      return authed(request, [this] {
        json::Value data = plan_state();
        // The link carries kSubscriptionToken, not the login token; the subscribe route itself
        // checks no token.
        data["subscribe_url"] =
            server_.url(std::string(kSubscribePath)) + "?token=" + std::string(kSubscriptionToken);
        data["token"] = std::string(kSubscriptionToken);
        return json::Value{{"data", std::move(data)}};
      });
    });
    server_.handle("GET", std::string(kSubscribePath), [this](const RecordedRequest&) {
      // The status stays 200 in every account state; only an Active account receives the links.
      return Answer::text(200, account_ == StandInAccount::Active ? subscription() : "");
    });
  }

  void set_nodes(std::vector<StandInNode> nodes) {
    // The new ports are bound outside mu_. The move under the lock replaces the previous set, so
    // the links and the ports they name change together.
    NodePorts ports{std::string(kNodeHost)};
    std::string links;
    for (const StandInNode& node : nodes) {
      links += fmt::format("ss://{}@{}:{}#{}\n",
                           base64::encode("aes-128-gcm:standin-pw", base64::Alphabet::UrlSafe,
                                          base64::Padding::Without),
                           kNodeHost, ports.port(node.alive), node.name);
    }
    std::lock_guard lock(mu_);
    node_ports_ = std::move(ports);
    subscription_ = std::move(links);
  }

  void revoke() { revoked_ = true; }
  void set_account(StandInAccount account) { account_ = account; }

  HttpServer server_;

 private:
  Answer login(const RecordedRequest& request) {
    auto body = json::parse(request.body);
    const bool match = body && body->is_object() && body->value("email", "") == email_ &&
                       body->value("password", "") == password_;
    if (!match) return Answer::text(500, panel_message("邮箱或密码错误"));
    // A successful login clears a revocation, so a client that logs in again gets a working token.
    revoked_ = false;
    return Answer::text(200,
                        json::dump(json::Value{{"data", {{"auth_data", std::string(kToken)}}}}));
  }

  // The plan's allowance, traffic and end, as both account answers give them.
  json::Value plan_state() const {
    const StandInAccount account = account_;
    return json::Value{{"transfer_enable", kAllowance},
                       {"u", 0},
                       {"d", account == StandInAccount::TrafficUsedUp ? kAllowance : 1073741824},
                       {"expired_at", account == StandInAccount::Expired ? kPast : kFarFuture}};
  }

  template <class Reply>
  Answer authed(const RecordedRequest& request, Reply reply) {
    const auto token = request.header("Authorization");
    // The token only has to appear somewhere in the Authorization header, so "Bearer <token>" and
    // the bare token both pass.
    if (revoked_ || !token || token->find(kToken) == std::string::npos) {
      return Answer::text(403, panel_message("未登录或登陆已过期"));
    }
    return Answer::text(200, json::dump(reply()));
  }

  std::string subscription() {
    std::lock_guard lock(mu_);
    return subscription_;
  }

  const std::string email_;
  const std::string password_;
  std::atomic<bool> revoked_{false};
  std::atomic<StandInAccount> account_{StandInAccount::Active};
  std::mutex mu_;
  NodePorts node_ports_{std::string(kNodeHost)};  // guarded by mu_
  std::string subscription_;              // guarded by mu_
};

PanelStandIn::PanelStandIn(std::string email, std::string password, std::vector<StandInNode> nodes)
    : impl_(std::make_unique<Impl>(std::move(email), std::move(password))) {
  impl_->set_nodes(std::move(nodes));
  impl_->install();
}

// The server is stopped before impl_, whose state the handlers reach through `this`, is destroyed.
PanelStandIn::~PanelStandIn() { impl_->server_.stop(); }

std::string PanelStandIn::url() const {
  std::string base = impl_->server_.url("");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::uint16_t PanelStandIn::port() const { return impl_->server_.port(); }

void PanelStandIn::set_nodes(std::vector<StandInNode> nodes) { impl_->set_nodes(std::move(nodes)); }

void PanelStandIn::revoke_logins() { impl_->revoke(); }

void PanelStandIn::set_account(StandInAccount account) { impl_->set_account(account); }

void PanelStandIn::stop() { impl_->server_.stop(); }

std::vector<RecordedRequest> PanelStandIn::requests() const { return impl_->server_.requests(); }

std::size_t PanelStandIn::count(std::string_view path) const {
  std::size_t n = 0;
  // Counts over a copy of every recorded request; the path must match exactly.
  for (const RecordedRequest& request : requests()) n += request.path == path ? 1 : 0;
  return n;
}

}  // namespace quelt::testing
