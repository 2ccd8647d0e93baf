/*
 * Drives PanelClient against a local HttpServer to check how it dispatches to each wrapped panel
 * client. Sessions are compared whole, so session_for builds the exact Session a panel should
 * return for a given server, token and type. The cases cover the type stamped at login, which
 * server a Tessvar client sends each call to, calls that some panels refuse without touching the
 * network, and the bounded and stoppable request paths.
 */
#include "panel/panel_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "panel/panel_fakes.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt::panel {
namespace {

using quelt::testing::Answer;
using quelt::testing::HttpServer;
using quelt::testing::LogCapture;
using namespace std::chrono_literals;

// Builds the Session a test expects: the server root as panel_url and no api_prefix, so equality
// checks every field a login fills in.
Session session_for(const HttpServer& server, std::string token, PanelType type) {
  return Session{.token = std::move(token),
                 .panel_url = server.url(""),
                 .panel_type = type,
                 .api_prefix = std::nullopt};
}

TEST(PanelClientDispatch, StampsTheKindOnLogin) {
  HttpServer server;
  server.answer("POST", "/api/v1/passport/auth/login",
                Answer::text(200, R"({"data":{"auth_data":"A"}})"));
  // Every row wraps this one V2BoardClient, so all four logins hit the same endpoint and only the
  // stamped panel_type may differ.
  const V2BoardClient v2board(server.url(""), std::nullopt);
  struct Row {
    PanelClient client;
    PanelType expected;
  };
  const Row rows[] = {
      {PanelClient(v2board), PanelType::V2Board},
      {PanelClient(XBoardClient(v2board)), PanelType::XBoard},
      {PanelClient(V2BoardXiaoClient(v2board)), PanelType::V2BoardXiao},
      {PanelClient(TessvarClient(v2board)), PanelType::Tessvar},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(to_string(row.expected)));
    // The token comes from data.auth_data in the answer, here "A".
    auto session = row.client.login("a@b.c", "pw", std::nullopt);
    ASSERT_TRUE(session);
    EXPECT_EQ(*session, session_for(server, "A", row.expected));
  }
}

TEST(PanelClientDispatch, TessvarRoutesOnlyUserInfoToItsOwnBody) {
  HttpServer own;
  HttpServer session_panel;
  own.answer("GET", "/api/v1/user/info", Answer::text(200, R"({"data":{"alive_ip":2}})"));
  session_panel.answer("GET", "/api/v1/user/getSubscribe", Answer::text(200, R"({"data":{}})"));
  session_panel.answer("GET", "/api/v1/user/server/fetch",
                       Answer::text(200, R"({"data":[{"name":"n","rate":1}]})"));
  // The wrapper's own body points at own while the session points at session_panel, so each call's
  // server shows where it was routed.
  const PanelClient client(TessvarClient(V2BoardClient(own.url(""), std::nullopt)));
  const Session session = session_for(session_panel, "tok-dispatch", PanelType::Tessvar);
  ASSERT_TRUE(client.get_user_info(session));
  ASSERT_TRUE(client.get_subscription(session));
  ASSERT_TRUE(client.fetch_server_rates(session));
  // Exactly one request reaches the wrapper's own server, so the subscription and rate calls never
  // go there.
  EXPECT_EQ(own.requests().size(), 1u);
  EXPECT_EQ(session_panel.requests().size(), 3u);  // the supplement, the subscription, the rates
}

TEST(PanelClientDispatch, SSPanelAndPPanelOfferNoServerRates) {
  HttpServer server;
  LogCapture log;
  const PanelClient clients[] = {
      PanelClient(SSPanelClient(server.url(""), "", std::nullopt, std::nullopt)),
      PanelClient(PPanelClient(server.url(""), std::nullopt, "")),
  };
  for (const PanelClient& client : clients) {
    const Session session = session_for(server, "PHPSESSID=x", PanelType::SSPanelMetron);
    EXPECT_EQ(client.fetch_server_rates(session).error(),
              PanelError::not_supported("fetch_server_rates"));
    EXPECT_EQ(client.fetch_server_rates_bounded(session).error(),
              PanelError::not_supported("fetch_server_rates"));
  }
  // The refusal happens before any request is built.
  EXPECT_TRUE(server.requests().empty());
  // The default-implementation line is logged once per refused call: two clients times two calls
  // gives four.
  EXPECT_EQ(log.find("默认实现命中").size(), 4u);
}

TEST(PanelClientDispatch, BoundsTheServerRates) {
  HttpServer server;
  // A stalled answer never completes, so only the caller's bound can end the request.
  Answer stalled = Answer::text(200, "");
  stalled.stall = true;
  server.answer("GET", "/api/v1/user/server/fetch", stalled);
  const PanelClient client(V2BoardClient(server.url(""), std::nullopt));
  const Session session = session_for(server, "tok-bounded", PanelType::V2Board);
  // With a 200 ms bound the stalled fetch ends as a Timeout network error instead of hanging.
  EXPECT_EQ(client.fetch_server_rates_bounded(session, {}, 200ms).error(),
            PanelError::network(FailureKind::of(FailureKind::Kind::Timeout)));

  // Answering the same route again replaces the stalled reply for later requests.
  server.answer("GET", "/api/v1/user/server/fetch",
                Answer::text(200, R"({"data":[{"name":"n","rate":"2"}]})"));
  // With default arguments the call succeeds, and the string rate "2" is read as the number 2.0.
  EXPECT_EQ(client.fetch_server_rates_bounded(session), (std::vector<ServerRate>{{"n", 2.0}}));
}

TEST(PanelClientDispatch, AStopAbortsTheRequest) {
  HttpServer server;
  Answer stalled = Answer::text(200, "");
  stalled.stall = true;
  server.answer("GET", "/api/v1/user/info", stalled);
  const PanelClient client(V2BoardClient(server.url(""), std::nullopt));
  std::stop_source stop;
  // The stop is requested before the call, so the request is aborted at once and reported as an
  // Other network failure, not a Timeout.
  stop.request_stop();
  EXPECT_EQ(
      client.get_user_info(session_for(server, "tok-stop", PanelType::V2Board), stop.get_token())
          .error(),
      PanelError::network(FailureKind::of(FailureKind::Kind::Other)));
}

}  // namespace
}  // namespace quelt::panel
