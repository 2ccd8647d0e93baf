/*
 * Tests the PPanel client against a local HttpServer: the response envelope check, login, user
 * info backfilled from the subscription list, the choice among subscription entries, the
 * site-configuration cache, and the helpers that build subscribe URLs and parse plans, site
 * configs and loose flags. The fixture answers the site-config endpoint by default and gives every
 * client it builds one shared SiteConfigCache driven by a hand-moved clock, so cache hits across
 * client instances can be counted by request path.
 */
#include "panel/ppanel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

// Far enough from today that the tests do not age.
constexpr std::int64_t kPast = 1000000000;    // 2001
constexpr std::int64_t kFuture = 4102444800;  // 2100

// A monotonic clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  SiteConfigCache::Clock clock() {
    // The lambda captures this, so the cache reads whatever now holds at each call and the
    // FakeClock must outlive the cache.
    return [this] { return now; };
  }
};

class PPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.answer("GET", "/v1/common/site/config",
                   Answer::text(200, R"({"code":200,"data":{"subscribe":{}}})"));
  }
  PPanelClient client() const {
    // The base URL has a trailing slash and the agent has spaces; both are trimmed, as the Session
    // and User-Agent checks show.
    PPanelClient c(server_.url("/"), std::nullopt, " PPanelApp/1 ");
    // All clients share cache_, so a site config fetched by one is reused by the next.
    c.set_site_config_cache(cache_);
    return c;
  }
  Session session(std::string token) const {
    return Session{.token = std::move(token),
                   .panel_url = server_.url(""),
                   .panel_type = PanelType::PPanel,
                   .api_prefix = std::nullopt};
  }
  // Serves a subscription list with code 0 wrapping the given JSON array.
  void serve_list(const std::string& list) {
    server_.answer("GET", "/v1/public/user/subscribe",
                   Answer::text(200, R"({"code":0,"data":{"list":)" + list + "}}"));
  }
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    // Counts only exact path matches.
    for (const auto& request : server_.requests()) n += request.path == path ? 1 : 0;
    return n;
  }

  HttpServer server_;
  FakeClock clock_;
  // clock_ is declared before cache_, so it is constructed before its clock() is taken.
  std::shared_ptr<SiteConfigCache> cache_ = std::make_shared<SiteConfigCache>(clock_.clock());
};

TEST(PPanelEnvelope, ChecksTheCode) {
  struct Row {
    std::string reply;
    PanelResult<json::Value> expected;
  };
  auto fail = [](PanelError e) -> PanelResult<json::Value> { return std::unexpected(e); };
  // Codes 0 and 200 succeed and return data, or null when absent; a string or float code counts as
  // missing and names the context; 40002 and 40005 are auth failures and other codes api errors;
  // the text comes from msg when it is a string, otherwise from message.
  const Row rows[] = {
      {R"({"code":0})", json::Value()},
      {R"({"code":200,"data":{"a":1}})", parse(R"({"a":1})")},
      {R"({"code":"0"})", fail(PanelError::invalid_response("Missing code in login response"))},
      {R"({"code":0.0})", fail(PanelError::invalid_response("Missing code in login response"))},
      {R"({"code":40002,"msg":"expired"})", fail(PanelError::auth_failed("expired"))},
      {R"({"code":40005,"msg":5,"message":"gone"})", fail(PanelError::auth_failed("gone"))},
      {R"({"code":40001,"msg":"no"})", fail(PanelError::api("no"))},
      {R"({"code":40006,"message":"no"})", fail(PanelError::api("no"))},
      {R"({"code":401})", fail(PanelError::api(""))},
      {R"({"code":-1,"msg":"x"})", fail(PanelError::api("x"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    EXPECT_EQ(check_ppanel_response(parse(row.reply), "login"), row.expected);
  }
  LogCapture log;
  (void)check_ppanel_response(parse(R"({"msg":"m"})"), "site_config");
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN proxy_panel::ppanel: [ppanel] site_config 响应缺 code 字段"
                             "（协议漂移?） body=head={\"msg\":\"m\"}"});
}

TEST_F(PPanelTest, LogsInWithTheToken) {
  // Three scripted replies, one per login below: a token, no data, an empty token.
  server_.script(
      "POST", "/v1/auth/login",
      {Answer::text(200, R"({"code":200,"data":{"token":"T1"}})"),
       Answer::text(200, R"({"code":0})"), Answer::text(200, R"({"code":0,"data":{"token":""}})")});
  LogCapture log;
  // The captcha is taken but not sent: the body holds only email and password, and an info line
  // records that it was ignored.
  auto logged_in = client().login("user@example.com", "pw", "captcha", {});
  ASSERT_TRUE(logged_in);
  EXPECT_EQ(*logged_in, session("T1"));
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.body, R"({"email":"user@example.com","password":"pw"})");
  EXPECT_EQ(request.header("User-Agent"), "PPanelApp/1");
  // Login goes out without Authorization.
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_TRUE(
      log.contains("INFO proxy_panel::ppanel: [ppanel] login 收到 recaptcha_data，ppanel "
                   "不消费该字段（忽略）"));
  const PanelError missing = PanelError::invalid_response("Missing token in login response");
  // A reply without data and one with an empty token both fail as a missing token.
  EXPECT_EQ(client().login("a@b.c", "pw", std::nullopt, {}).error(), missing);
  EXPECT_EQ(client().login("a@b.c", "pw", std::nullopt, {}).error(), missing);
}

TEST_F(PPanelTest, BackfillsUserInfoFromTheSubscription) {
  server_.answer("GET", "/v1/public/user/info", Answer::text(200, R"({"code":0,"data":{
      "id":9,"balance":500,"commission":20,"avatar":"","refer_code":"R","gift_amount":3,
      "enable_login_notify":"TRUE","enable_trade_notify":1,
      "auth_methods":[{"auth_type":"mobile","auth_identifier":"1"},
                      {"auth_type":"email","auth_identifier":""},
                      {"auth_type":"email","auth_identifier":"late@x"}]}})"));
  // One entry: used is upload plus download, 100 + 50 = 150, and remaining is traffic minus used,
  // 1000 - 150 = 850; plan name and id come from the nested subscribe object.
  serve_list(R"([{"token":"st","traffic":1000,"upload":100,"download":50,"expire_time":)" +
             std::to_string(kFuture) + R"(,"subscribe":{"id":4,"name":"Gold","unit_price":10}}])");
  auto info = client().get_user_info(session("tok-user"), {});
  ASSERT_TRUE(info);
  UserInfo expected{.invite_code = std::string("R")};
  expected.id = 9;
  expected.balance = 500;
  expected.commission_balance = 20;
  expected.gift_amount = 3;
  // Flags absent from the reply read false, while "TRUE" and 1 read true.
  expected.enable_balance_notify = false;
  expected.enable_login_notify = true;
  expected.enable_subscribe_notify = false;
  expected.enable_trade_notify = true;
  expected.plan_name = "Gold";
  expected.plan_id = 4;
  expected.upload = 100;
  expected.download = 50;
  expected.used_traffic = 150;
  expected.total_traffic = 1000;
  expected.remaining_traffic = 850;
  expected.expire_time = UtcTime(std::chrono::seconds(kFuture));
  EXPECT_EQ(*info, expected);
  // Both the info and the subscription request carry the raw session token as Authorization.
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.header("Authorization"), "tok-user");
  }
}

TEST_F(PPanelTest, UserInfoSurvivesAFailedSubscription) {
  server_.answer("GET", "/v1/public/user/info", Answer::text(200, R"({"code":0,"data":{"id":9}})"));
  // Code 40003 fails the subscription; the log below shows it counts as an authentication failure.
  server_.answer("GET", "/v1/public/user/subscribe", Answer::text(200, R"({"code":40003})"));
  LogCapture log;
  auto info = client().get_user_info(session("tok-fail"), {});
  ASSERT_TRUE(info);
  // The basic info survives while plan, traffic and expiry stay at their defaults.
  EXPECT_EQ(info->id, 9);
  EXPECT_EQ(info->plan_name, "");
  EXPECT_EQ(info->total_traffic, 0u);
  EXPECT_EQ(info->expire_time, std::nullopt);
  EXPECT_TRUE(
      log.contains("WARN proxy_panel::ppanel: [ppanel] get_user_info 订阅回填失败"
                   "（返回基础信息）err=Authentication failed: "));
}

TEST_F(PPanelTest, ChoosesOneSubscriptionEntry) {
  const std::string past = std::to_string(kPast);
  const std::string future = std::to_string(kFuture);
  struct Row {
    std::string name;
    std::string list;
    std::string token;
    std::optional<std::int64_t> expired_at;
  };
  // Entries equal in every field keep list order; an expiry in milliseconds, the future value with
  // 000 appended, is scaled to seconds while 10^12 is kept as is; a float time is read as whole
  // seconds; an expire_time of 0 reads as no expiry.
  const Row rows[] = {
      {"later expiry wins a tie",
       R"([{"token":"a","traffic":100,"upload":10,"expire_time":)" + past + R"(},
           {"token":"b","traffic":100,"upload":100,"expire_time":)" +
           future + "}]",
       "b", kFuture},
      {"the first wins a full tie",
       R"([{"token":"a","expire_time":)" + future + R"(},{"token":"b","expire_time":)" + future +
           "}]",
       "a", kFuture},
      {"usable beats expired",
       R"([{"token":"a","traffic":10,"upload":10,"expire_time":)" + past +
           R"(},{"token":"b","traffic":0,"expire_time":0}])",
       "b", std::nullopt},
      {"milliseconds", R"([{"token":"a","expire_time":)" + future + "000}]", "a", kFuture},
      {"ten to the twelfth stays", R"([{"token":"a","expire_time":1000000000000}])", "a",
       1000000000000},
      {"float time", R"([{"token":"a","expire_time":1.9e9}])", "a", 1900000000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    serve_list(row.list);
    auto sub = client().get_subscription(session("tok-choose"), {});
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->token, row.token);
    // token_usable follows whether the chosen token is non-empty.
    EXPECT_EQ(sub->token_usable, !row.token.empty());
    EXPECT_EQ(sub->expired_at, row.expired_at);
  }
}

TEST_F(PPanelTest, AnAccountWithoutEntriesHasAnEmptySubscription) {
  serve_list("[]");
  auto sub = client().get_subscription(session("tok-empty"), {});
  ASSERT_TRUE(sub);
  // An empty list yields a default SubscriptionInfo rather than an error.
  EXPECT_EQ(*sub, SubscriptionInfo{});
}

TEST_F(PPanelTest, KeepsTheSiteConfigurationForTenMinutes) {
  server_.answer("GET", "/v1/common/site/config",
                 Answer::text(200, R"({"code":200,"data":{"subscribe":{
                     "subscribe_domain":"https://sub.example/","pan_domain":"true"}}})"));
  serve_list(R"([{"token":"t"}])");
  // With pan_domain set, the token becomes a subdomain of the subscribe domain.
  EXPECT_EQ(client().get_subscription(session("tok-cache"), {})->subscribe_url,
            "https://t.sub.example/");
  // At 599 s the cached config is still fresh, so there is no second fetch.
  clock_.now += 599s;
  ASSERT_TRUE(client().get_subscription(session("tok-cache"), {}));
  EXPECT_EQ(requests_to("/v1/common/site/config"), 1u);
  // At exactly 600 s it is stale and fetched again.
  clock_.now += 1s;
  ASSERT_TRUE(client().get_subscription(session("tok-cache"), {}));
  EXPECT_EQ(requests_to("/v1/common/site/config"), 2u);

  server_.answer("GET", "/v1/common/site/config", Answer::text(200, R"({"code":1,"msg":"x"})"));
  clock_.now += 600s;
  // A failing site config fails the whole call with its api error.
  EXPECT_EQ(client().get_subscription(session("tok-cache"), {}).error(), PanelError::api("x"));
  // Only three list requests for four calls: the config is fetched first, and its failure stops
  // the call before the list is asked for.
  EXPECT_EQ(requests_to("/v1/public/user/subscribe"), 3u);
}

TEST(SiteConfigCache, EmptiesWhenFullAndTreatsTheFutureAsFresh) {
  FakeClock clock;
  clock.now += 1000s;
  SiteConfigCache cache(clock.clock());
  // Eight panels fill the cache.
  for (int i = 0; i < 8; ++i) cache.store("http://p" + std::to_string(i), json::Value(i));
  EXPECT_EQ(cache.size(), 8u);
  // Storing on a full cache, even a key already held, empties it first, leaving one entry.
  cache.store("http://p0", json::Value(10));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.fresh("http://p0"), json::Value(10));
  // An entry stored at 1000 s and read at 500 s has a time in the future, and still counts as
  // fresh.
  clock.now -= 500s;
  EXPECT_EQ(cache.fresh("http://p0"), json::Value(10));
  EXPECT_EQ(cache.fresh("http://p1"), std::nullopt);
}

TEST(PPanelSubscribeUrl, BuildsEachForm) {
  struct Row {
    PPanelSiteConfig site;
    std::string token;
    std::string expected;
  };
  const std::string panel = "https://panel.example//";
  // With pan_domain the token is prefixed to the host, any scheme becomes https and the path is
  // ignored; otherwise the path, given a leading slash, and ?token= follow the domain, https is
  // assumed when no scheme is given, and the token is not escaped. An empty domain, or an empty
  // path without pan_domain, falls back to the panel URL with its slashes trimmed; an empty token
  // gives an empty URL.
  const Row rows[] = {
      {{"https://sub.example/", "/x", true}, "t", "https://t.sub.example/"},
      {{"http://sub.example", "", true}, "t", "https://t.sub.example/"},
      {{"sub.example", "api/s", false}, "t+1", "https://sub.example/api/s?token=t+1"},
      {{"http://sub.example//", "/s", false}, "t", "http://sub.example/s?token=t"},
      {{"", "/s", true}, "t", "https://panel.example/v1/subscribe/config?token=t"},
      {{"sub.example", "", false}, "t", "https://panel.example/v1/subscribe/config?token=t"},
      {{"sub.example", "/s", true}, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(ppanel_subscribe_url(row.site, row.token, panel), row.expected);
  }
}

TEST(PPanelSiteConfig, ReadsTheSubscribeSection) {
  // The domain is trimmed, a non-string path reads empty and a pan_domain of 1 reads true.
  EXPECT_EQ(parse_site_config(parse(R"({"subscribe":{"subscribe_domain":" d ",
      "subscribe_path":5,"pan_domain":1}})")),
            (PPanelSiteConfig{"d", "", true}));
  // A non-object yields the default config.
  EXPECT_EQ(parse_site_config(parse("[]")), PPanelSiteConfig{});
}

TEST(PPanelPlan, ReadsPricesFromDiscounts) {
  LogCapture log;
  // name is kept untrimmed while unit_time is trimmed and lowercased, as the log line shows.
  auto plan = parse_ppanel_plan(parse(R"({"id":1,"name":" Gold ","unit_time":" Month ",
      "unit_price":1000,"discount":[{"quantity":12,"discount":80},{"quantity":5,"discount":90},
      {"quantity":3,"discount":"95"},{"quantity":6,"discount":0}],"traffic":536870912,
      "speed_limit":0,"device_limit":3,"show":"1"})"));
  ASSERT_TRUE(plan);
  PanelPlan expected;
  expected.id = 1;
  expected.name = " Gold ";
  expected.month_price = 1000;
  // For a monthly plan month_price is unit_price, and the 12-month entry gives 1000 × 12 × 80 /
  // 100 = 9600; the 3- and 6-month entries, one with a string discount and one with 0, set no
  // price, and only quantity 5 is logged as having no display field.
  expected.year_price = 9600;
  expected.transfer_enable = 1;
  expected.device_limit = 3;
  // show "1" reads true.
  expected.show = true;
  EXPECT_EQ(*plan, expected);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "INFO proxy_panel::ppanel: [ppanel] 套餐周期无对应展示字段被跳过 "
                             "unit_time=month qty=5"});

  auto daily = parse_ppanel_plan(
      parse(R"({"id":2,"unit_time":"day","unit_price":7,"discount":[{"quantity":7,"discount":50}],
               "traffic":536870911})"));
  ASSERT_TRUE(daily);
  // A daily plan puts unit_price in onetime_price and sets no month_price.
  EXPECT_EQ(daily->onetime_price, 7);
  EXPECT_EQ(daily->month_price, std::nullopt);
  // 536870911, one below the first plan's traffic, gives 0 where that gave 1; a negative traffic
  // also gives 0.
  EXPECT_EQ(daily->transfer_enable, 0);
  EXPECT_EQ(parse_ppanel_plan(parse(R"({"id":3,"traffic":-5})"))->transfer_enable, 0);
  // A string id makes the whole plan unparseable.
  EXPECT_EQ(parse_ppanel_plan(parse(R"({"id":"3"})")), std::nullopt);
}

TEST(PPanelPlan, ReadsTheDescription) {
  struct Row {
    std::string description;
    std::optional<std::string> content;
  };
  // Null or blank descriptions give no content and a plain string is trimmed; an object, or a
  // string holding one, with description or features renders the description, a blank line, then
  // one "- " item per non-blank label, skipping non-object features; any other object or array is
  // dumped compactly; a string holding an array is only trimmed; a number is printed.
  const Row rows[] = {
      {"null", std::nullopt},
      {R"("  ")", std::nullopt},
      {R"(" plain ")", "plain"},
      {R"("{\"description\":\"Fast\",\"features\":[{\"label\":\"A\"},{\"label\":\" \"},5]}")",
       "Fast\n\n- A"},
      {R"({"features":[{"label":" B "}]})", "- B"},
      {R"({"other":1})", R"({"other":1})"},
      {R"([1, 2])", "[1,2]"},
      {R"(" [1, 2] ")", "[1, 2]"},
      {"5", "5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    auto plan = parse_ppanel_plan(parse(R"({"id":1,"description":)" + row.description + "}"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->content, row.content);
  }
}

TEST(JsonAsBool, ReadsLooseFlags) {
  struct Row {
    std::string json;
    bool expected;
  };
  // Strings such as "TRUE" and "0" match case-insensitively, and integers read true when non-zero,
  // -1 included.
  const Row rows[] = {
      {"true", true},       {"false", false},
      {R"("TRUE")", true},  {R"("0")", false},
      {"-1", true},         {"0", false},
      {R"(" true")", true}, {"1.0", true},
      {"null", true},       {"18446744073709551615", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    // The default is true, so a value that falls back to it reads true.
    EXPECT_EQ(json_as_bool(parse(row.json), true), row.expected);
  }
  // With a false default, " true" and 1.0 read false, so both fell back to the default rather than
  // being parsed.
  EXPECT_FALSE(json_as_bool(parse(R"(" true")"), false));
  EXPECT_FALSE(json_as_bool(parse("1.0"), false));
}

}  // namespace
}  // namespace quelt::panel
