/*
 * Exercises the V2Board panel client and its XBoard and Tessvar wrappers against a local
 * HttpServer that answers fixed JSON per method and path. The tests check the Session, UserInfo,
 * subscription and server-rate values the clients build, the paths, bodies and Authorization
 * headers they send, and the lines LogCapture records. Parsing tests call parse_v2board_user_info,
 * parse_v2board_plan and parse_server_rates directly on parsed JSON. They pin down how odd field
 * types, out-of-range numbers and missing keys turn into values or into absent ones.
 */
#include "panel/v2board.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "panel/panel_fakes.h"
#include "panel/v2board_rebrand.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt::panel {
namespace {

using quelt::testing::Answer;
using quelt::testing::HttpServer;
using quelt::testing::LogCapture;

// Points the session at the server root with no api_prefix, so the client uses the /api/v1 routes
// the tests register.
Session session_for(const HttpServer& server, std::string token) {
  return Session{.token = std::move(token),
                 .panel_url = server.url(""),
                 .panel_type = PanelType::V2Board,
                 .api_prefix = std::nullopt};
}

// A string auth_data wins over token, and a non-string auth_data such as 5 falls back to token. A
// reply with neither becomes an invalid_response error rather than an empty session.
TEST(V2BoardLogin, ChoosesTheToken) {
  struct Row {
    std::string reply;
    PanelResult<std::string> token;
  };
  const Row rows[] = {
      {R"({"data":{"auth_data":"A","token":"T"}})", "A"},
      {R"({"data":{"auth_data":5,"token":"T"}})", "T"},
      {R"({"message":"ok"})",
       std::unexpected(PanelError::invalid_response("Missing token in login response"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    HttpServer server;
    server.answer("POST", "/api/v1/passport/auth/login", Answer::text(200, row.reply));
    V2BoardClient client(server.url("/"), std::nullopt);
    // A std::nullopt captcha answer leaves recaptcha_data out of the body entirely, as the
    // expected body below shows.
    auto session = client.login("user@example.com", "pw", std::nullopt, {});
    ASSERT_EQ(session.has_value(), row.token.has_value());
    if (!session) {
      EXPECT_EQ(session.error(), row.token.error());
      continue;
    }
    // The session holds server.url("") even though the client was given server.url("/").
    EXPECT_EQ(*session, (Session{.token = *row.token,
                                 .panel_url = server.url(""),
                                 .panel_type = PanelType::V2Board,
                                 .api_prefix = std::nullopt}));
    EXPECT_EQ(server.requests().at(0).body, R"({"email":"user@example.com","password":"pw"})");
  }
}

// XBoardClient delegates login to the wrapped V2BoardClient but stamps the session as XBoard. An
// empty captcha answer still counts as set, so recaptcha_data goes out as "" and the log says
// recaptcha_set=true.
TEST(V2BoardLogin, SendsTheCaptchaAnswerAndMasksTheEmail) {
  HttpServer server;
  server.answer("POST", "/api/v1/passport/auth/login",
                Answer::text(200, R"({"data":{"token":"T"}})"));
  LogCapture log;
  XBoardClient client(V2BoardClient(server.url(""), std::nullopt));
  auto session = client.login("user@example.com", "pw", "", {});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->panel_type, PanelType::XBoard);
  EXPECT_EQ(session->panel_url, server.url(""));
  EXPECT_EQ(session->api_prefix, std::nullopt);
  EXPECT_EQ(server.requests().at(0).body,
            R"({"email":"user@example.com","password":"pw","recaptcha_data":""})");
  // Both layers keep only the first three characters of the local part before ***, and the loop
  // below checks that the quoted password reaches no log line.
  EXPECT_TRUE(
      log.contains("INFO proxy_panel::xboard: [xboard] login 委托 V2BoardClient "
                   "email=use***@example.com"));
  EXPECT_TRUE(log.contains("INFO proxy_panel::v2board: [v2board] login 开始 base_url=" +
                           server.url("") + " email=use***@example.com recaptcha_set=true"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("\"pw\""), std::string::npos) << line;
}

// SetUp registers the same user/info record for every test, and each test adds or fails the
// getSubscribe route to steer the supplement step.
class V2BoardAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.answer("GET", "/api/v1/user/info",
                   Answer::text(200, R"({"data":{"email":"a@b.c","u":0,"d":0,"transfer_enable":0,
                     "expired_at":0,"online_count":3,"alive_ip":9,"plan_id":2,"balance":150,
                     "remind_expire":1,"remind_traffic":true,"uuid":"u-1"}})"));
  }

  HttpServer server_;
  // Declared after server_, so the server exists when its url is read here.
  V2BoardClient client_{server_.url(""), std::nullopt};
};

// get_user_info reads user/info, then getSubscribe, and takes plan name, u, d and transfer_enable
// from the subscription. That gives used 10 + 20 = 30 and remaining 100 - 30 = 70, while reset_day
// 300 arrives as its low byte, 44.
TEST_F(V2BoardAccountTest, SupplementsUserInfoFromTheSubscription) {
  server_.answer("GET", "/api/v1/user/getSubscribe",
                 Answer::text(200, R"({"data":{"plan":{"id":2,"name":"Pro"},"u":10,"d":20,
                   "transfer_enable":100,"reset_day":300}})"));
  auto info = client_.get_user_info(session_for(server_, "tok-supplement"), {});
  ASSERT_TRUE(info);
  UserInfo expected;
  expected.email = "a@b.c";
  expected.plan_name = "Pro";
  expected.plan_id = 2;
  expected.balance = 150;
  expected.upload = 10;
  expected.download = 20;
  expected.used_traffic = 30;
  expected.total_traffic = 100;
  expected.remaining_traffic = 70;
  expected.expire_time = UtcTime(std::chrono::seconds(0));
  expected.reset_day = 44;
  expected.online_count = 3;
  expected.uuid = "u-1";
  expected.remind_expire = true;
  EXPECT_EQ(*info, expected);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/api/v1/user/getSubscribe");
  // Both calls send the bare session token as the Authorization value.
  for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "tok-supplement");
}

// A failed supplement is logged as a warning and swallowed: user/info fields such as online_count
// survive, while subscription-only fields keep their defaults.
TEST_F(V2BoardAccountTest, KeepsUserInfoWhenTheSupplementFails) {
  server_.answer("GET", "/api/v1/user/getSubscribe", Answer::text(500, "down"));
  LogCapture log;
  auto info = client_.get_user_info(session_for(server_, "tok-failing"), {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->plan_name, "");
  EXPECT_EQ(info->total_traffic, 0u);
  EXPECT_EQ(info->online_count, 3u);
  EXPECT_TRUE(
      log.contains("WARN proxy_panel::v2board: [v2board] get_user_info 补充失败"
                   "（继续返回原始 info）err=API error: "));
}

// TessvarClient reads user/info from its wrapped client's address (server_) but getSubscribe from
// the session's panel, so each server sees exactly one request. Its online_count comes from
// alive_ip, which is 9 rather than 3, and it marks check-in as possible.
TEST_F(V2BoardAccountTest, TessvarReadsUserInfoFromItsOwnAddress) {
  HttpServer session_panel;
  session_panel.answer("GET", "/api/v1/user/getSubscribe",
                       Answer::text(200, R"({"data":{"u":1,"d":2,"transfer_enable":0}})"));
  TessvarClient tessvar(V2BoardClient(server_.url(""), std::nullopt));
  auto info = tessvar.get_user_info(session_for(session_panel, "tok-tessvar"), {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->online_count, 9u);
  EXPECT_TRUE(info->is_able_to_checkin);
  EXPECT_EQ(info->used_traffic, 0u);  // the subscription's total is 0
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "/api/v1/user/info");
  ASSERT_EQ(session_panel.requests().size(), 1u);
}

// V2Board's avatar address is a gravatar of the e-mail's MD5: the logged
// head hides it as it hides the e-mail, whatever form the address takes.
TEST(V2BoardUserInfo, TheLoggedHeadMasksTheAvatarLikeTheEmail) {
  constexpr std::string_view kEmailMd5 = "c160f8cc69a4f0bf2b0362752353d060";
  HttpServer server;
  server.answer("GET", "/api/v1/user/info",
                Answer::text(200, R"({"data":{"email":"alice@example.com","u":1,"d":2,)"
                                  R"("avatar_url":"https:\/\/cdn.v2ex.com\/gravatar\/)" +
                                      std::string(kEmailMd5) + R"(.png?s=64"}})"));
  server.answer("GET", "/api/v1/user/getSubscribe",
                Answer::text(200, R"({"data":{"plan":{"id":1,"name":"Pro"}}})"));
  LogCapture log;
  V2BoardClient client(server.url(""), std::nullopt);
  const auto info = client.get_user_info(session_for(server, "tok-avatar"), {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->avatar_url,
            "https://cdn.v2ex.com/gravatar/" + std::string(kEmailMd5) + ".png?s=64");
  // The logged head sorts the keys and replaces email and avatar_url with <redacted>. The loop
  // below then checks that not even the first eight characters of kEmailMd5 appear in any line.
  EXPECT_TRUE(
      log.contains("INFO proxy_panel::v2board: [v2board] get_user_info 响应 "
                   R"(head={"data":{"avatar_url": <redacted>,"d":2,"email": <redacted>,)"
                   R"("u":1}})"));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(kEmailMd5.substr(0, 8)), std::string::npos) << line;
  }
}

// The session's api_prefix replaces /api/v1, and the request goes to the session's panel, not to
// server_. A present token is marked usable, while the absent plan and allow_new_period stay empty
// and false.
TEST_F(V2BoardAccountTest, UsesTheSessionsPrefix) {
  HttpServer panel;
  panel.answer("GET", "/api/v2/user/getSubscribe",
               Answer::text(200, R"({"data":{"subscribe_url":"https://s/x","token":"st"}})"));
  Session session = session_for(panel, "tok-prefix");
  session.api_prefix = "/api/v2";
  auto sub = client_.get_subscription(session, {});
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->subscribe_url, "https://s/x");
  EXPECT_EQ(sub->token, "st");
  EXPECT_TRUE(sub->token_usable);
  EXPECT_EQ(sub->plan, std::nullopt);
  EXPECT_FALSE(sub->allow_new_period);
}

// used_traffic is u + d even past the quota (80 + 40 = 120), while remaining clamps at 0. A null
// or fractional expired_at gives no expiry, an online_count of 2^32 + 1 keeps its low 32 bits (1),
// and a null root yields a default UserInfo.
TEST(V2BoardParsing, UserInfoEdges) {
  UserInfo over = parse_v2board_user_info(parse(R"({"u":80,"d":40,"transfer_enable":100})"));
  EXPECT_EQ(over.used_traffic, 120u);
  EXPECT_EQ(over.remaining_traffic, 0u);
  EXPECT_EQ(parse_v2board_user_info(parse(R"({"expired_at":null})")).expire_time, std::nullopt);
  EXPECT_EQ(parse_v2board_user_info(parse(R"({"expired_at":1.5})")).expire_time, std::nullopt);
  EXPECT_EQ(parse_v2board_user_info(parse(R"({"online_count":4294967297})")).online_count, 1u);
  EXPECT_EQ(parse_v2board_user_info(parse("null")), UserInfo{});
}

// allow_new_period is true only for true, the integer 1 and the string "1"; "true", 2 and 1.0 all
// read as false. reset_day keeps the low byte of 300, which is 44, and drops both -1 and the
// string "3".
TEST(V2BoardParsing, SubscriptionFields) {
  struct Row {
    std::string data;
    std::optional<std::uint8_t> reset_day;
    bool allow_new_period;
  };
  const Row rows[] = {
      {R"({"reset_day":300,"allow_new_period":true})", 44, true},
      {R"({"reset_day":-1,"allow_new_period":1})", std::nullopt, true},
      {R"({"reset_day":"3","allow_new_period":"1"})", std::nullopt, true},
      {R"({"allow_new_period":"true"})", std::nullopt, false},
      {R"({"allow_new_period":2})", std::nullopt, false},
      {R"({"allow_new_period":1.0})", std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data);
    HttpServer server;
    server.answer("GET", "/api/v1/user/getSubscribe",
                  Answer::text(200, R"({"data":)" + row.data + "}"));
    V2BoardClient client(server.url(""), std::nullopt);
    auto sub = client.get_subscription(session_for(server, "tok-sub"), {});
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->reset_day, row.reset_day);
    EXPECT_EQ(sub->allow_new_period, row.allow_new_period);
  }
}

// month_price is already in hundredths: it rounds halves away from zero (12.5 to 13) and saturates
// 2^64 - 1 to INT64_MAX. prices.monthly is multiplied by 100 and is used when month_price is null.
// It can be a number or a string without leading spaces; a boolean or a prices array gives no
// price.
TEST(V2BoardParsing, PlanPrices) {
  struct Row {
    std::string plan;
    std::optional<std::int64_t> month_price;
  };
  const Row rows[] = {
      {R"({"month_price":1999})", 1999},
      {R"({"month_price":12.5})", 13},
      {R"({"month_price":-12.5})", -13},
      {R"({"month_price":18446744073709551615})", INT64_MAX},
      {R"({"prices":{"monthly":19.99}})", 1999},
      {R"({"prices":{"monthly":"19.99"}})", 1999},
      {R"({"prices":{"monthly":" 19.99"}})", std::nullopt},
      {R"({"month_price":null,"prices":{"monthly":5}})", 500},
      {R"({"prices":{"monthly":true}})", std::nullopt},
      {R"({"prices":[19]})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plan);
    EXPECT_EQ(parse_v2board_plan(parse(row.plan)).month_price, row.month_price);
  }
  // The same times-100 rule turns reset_traffic "2" into 200. Only a boolean false hides a plan,
  // so show 0 and a missing show both leave it visible.
  PanelPlan plan = parse_v2board_plan(
      parse(R"({"id":3,"name":"P","year_price":100,"prices":{"reset_traffic":"2"},"show":false})"));
  EXPECT_EQ(plan.id, 3);
  EXPECT_EQ(plan.year_price, 100);
  EXPECT_EQ(plan.reset_price, 200);
  EXPECT_FALSE(plan.show);
  EXPECT_TRUE(parse_v2board_plan(parse(R"({"show":0})")).show);
  EXPECT_TRUE(parse_v2board_plan(parse("{}")).show);
}

// Non-objects and entries whose name is missing or all spaces are dropped; other names are kept
// untrimmed. Rates of -1, 1000.5, "x", true or none become absent, while 1000, "1.5" and -0.0 are
// kept.
TEST(V2BoardParsing, ServerRates) {
  auto rates = parse_server_rates(parse(R"([
      {"name":"A","rate":1.5}, {"name":" ","rate":1}, {"rate":2}, 7,
      {"name":"B","rate":"1.5"}, {"name":"C","rate":1000}, {"name":"D","rate":1000.5},
      {"name":"E","rate":-1}, {"name":"F","rate":"x"}, {"name":"G","rate":true},
      {"name":"H"}, {"name":" I ","rate":-0.0}])"));
  const std::vector<ServerRate> expected = {
      {"A", 1.5},          {"B", 1.5},          {"C", 1000.0},
      {"D", std::nullopt}, {"E", std::nullopt}, {"F", std::nullopt},
      {"G", std::nullopt}, {"H", std::nullopt}, {" I ", -0.0}};
  EXPECT_EQ(rates, expected);
  EXPECT_TRUE(parse_server_rates(parse("[]")).empty());
}

// The scripted answers are served in turn. The array gives rates; the object fails as not an
// array, and its body_len 16 is the whole body's length; the 503 fails too. None of the calls adds
// telemetry tags.
TEST(V2BoardServerRates, AreAQuietRequest) {
  HttpServer server;
  server.script("GET", "/api/v1/user/server/fetch",
                {Answer::text(200, R"({"data":[{"name":"A","rate":2}]})"),
                 Answer::text(200, R"({"data":{"x":1}})"), Answer::text(503, "busy")});
  V2BoardClient client(server.url(""), std::nullopt);
  const Session session = session_for(server, "tok-rates");
  testing::ScopedTelemetry telemetry;
  LogCapture log;
  EXPECT_EQ(client.fetch_server_rates(session, {}), (std::vector<ServerRate>{{"A", 2.0}}));
  EXPECT_EQ(client.fetch_server_rates(session, {}).error(),
            PanelError::invalid_response("Expected servers array"));
  EXPECT_TRUE(
      log.contains("WARN proxy_panel::v2board: [v2board] fetch_server_rates data 不是数组 "
                   "data_type=object body_len=16"));
  EXPECT_FALSE(client.fetch_server_rates(session, {}));
  EXPECT_TRUE(telemetry->record().tags.empty());
}

}  // namespace
}  // namespace quelt::panel
