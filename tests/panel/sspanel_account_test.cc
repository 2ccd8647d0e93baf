/*
 * Exercises how SSPanelClient reads the /getuserinfo reply into UserInfo and subscription data,
 * and how parse_panel_datetime reads panel timestamps. Each test sets the local server's reply
 * through serve_user and then builds a fresh client whose shop config names class 0 "Free" and
 * class 2 "Pro", so plan names come from the config and need no shop request. A reply whose ret is
 * not 1 must surface as the same API error from both readers.
 */
#include "panel/sspanel_account.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "panel/panel_fakes.h"
#include "panel/sspanel.h"
#include "panel/sspanel_shop.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt::panel {
namespace {

using quelt::testing::Answer;
using quelt::testing::HttpServer;
using quelt::testing::LogCapture;

// 2025-01-31 15:59:59 UTC.
constexpr std::int64_t kJan31 = 1738339199;

class SSPanelAccountTest : public ::testing::Test {
 protected:
  // The user object and subInfo are spliced into the envelope as raw text; extra lands inside info
  // right after subInfo, so it must start with a comma, as in `,"ssrSubToken":"i"`.
  void serve_user(std::string user, std::string sub_info = "{}", std::string extra = "") {
    server_.answer("GET", "/getuserinfo",
                   Answer::text(200, R"({"ret":1,"info":{"user":)" + user + R"(,"subInfo":)" +
                                         sub_info + extra + "}}"));
  }
  SSPanelClient client() const {
    SSPanelMetronConfig config;
    config.shop = std::vector<SSPanelShopConfig>{{.classId = 0, .name = "Free"},
                                                 {.classId = 2, .name = "Pro"}};
    SSPanelClient c(server_.url(""), "", std::nullopt, config);
    c.set_class_name_cache(std::make_shared<ClassNameCache>());
    return c;
  }

  HttpServer server_;
  Session session_{.token = "PHPSESSID=account-test",
                   .panel_url = server_.url(""),
                   .panel_type = PanelType::SSPanelMetron,
                   .api_prefix = std::nullopt};
};

TEST_F(SSPanelAccountTest, ReadsTheUserRecord) {
  serve_user(R"({"id":5,"email":"a@b.c","name":"nick","class":2,"money":" 12.345 ",
      "transfer_enable":100,"u":30,"d":90,"class_expire":"2025-01-31 23:59:59","expire_in":99,
      "online_ip_count":2,"node_connector":3,"uuid":"u","gravatar":"g","invite_code":"i",
      "telegram_id":7,"remind_expire":1,"remind_traffic":true})");
  auto info = client().get_user_info(session_, {});
  ASSERT_TRUE(info);
  // Derived fields: money " 12.345 " is trimmed and scaled to hundredths, giving 1235; used
  // traffic is u+d = 30+90 = 120, which exceeds transfer_enable 100, so the remainder is 0, not
  // -20; class_expire is read as UTC+8, so 23:59:59 becomes 15:59:59 UTC; check-in is true
  // although the record never names it.
  UserInfo expected;
  expected.id = 5;
  expected.email = "a@b.c";
  expected.username = "nick";
  expected.plan_name = "Pro";
  expected.plan_id = 2;
  expected.balance = 1235;
  expected.total_traffic = 100;
  expected.upload = 30;
  expected.download = 90;
  expected.used_traffic = 120;
  expected.remaining_traffic = 0;
  expected.expire_time = UtcTime(std::chrono::seconds(kJan31));
  expected.online_count = 2;
  expected.device_limit = 3;
  expected.uuid = "u";
  expected.avatar_url = "g";
  expected.is_able_to_checkin = true;
  expected.invite_code = "i";
  expected.telegram_id = 7;
  expected.remind_expire = true;
  EXPECT_EQ(*info, expected);
}

TEST_F(SSPanelAccountTest, ReadsBalanceAndCheckIn) {
  struct Row {
    std::string user;
    std::int64_t balance;
    bool checkin;
  };
  // An absent is_able_to_checkin reads as true; 0 and false read as false, and 1 and "1" read as
  // true. Money that does not parse gives 0, and "-1.005" gives -100.
  const Row rows[] = {
      {R"({"money":12.344})", 1234, true},
      {R"({"money":"abc","is_able_to_checkin":0})", 0, false},
      {R"({"money":"-1.005","is_able_to_checkin":"1"})", -100, true},
      {R"({"is_able_to_checkin":false})", 0, false},
      {R"({"is_able_to_checkin":1})", 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.user);
    serve_user(row.user);
    auto info = client().get_user_info(session_, {});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->balance, row.balance);
    EXPECT_EQ(info->is_able_to_checkin, row.checkin);
    EXPECT_EQ(info->plan_name, "Free");  // no class reads as class 0
  }
}

TEST_F(SSPanelAccountTest, ExpiryPrefersDifferentMembers) {
  // User info takes class_expire while the subscription's expired_at takes expire_in, so one reply
  // yields two different dates.
  serve_user(R"({"class_expire":"2025-01-31 23:59:59","expire_in":1700000000})");
  EXPECT_EQ(client().get_user_info(session_, {})->expire_time,
            UtcTime(std::chrono::seconds(kJan31)));
  EXPECT_EQ(client().get_subscription(session_, {})->expired_at, 1700000000);
  // A class_expire of 0 is no date at all, so user info falls back to expire_in.
  serve_user(R"({"class_expire":0,"expire_in":1700000000})");
  EXPECT_EQ(client().get_user_info(session_, {})->expire_time,
            UtcTime(std::chrono::seconds(1700000000)));
}

TEST_F(SSPanelAccountTest, ChoosesTheSubscriptionAddress) {
  struct Row {
    std::string name;
    std::string user;
    std::string sub_info;
    std::string extra;
    std::string url;
    std::string token;
  };
  const std::string base = server_.url("");
  // Preference, as the rows show: a non-empty clash address, then link, then
  // <panel>/link/<token>?sub=3. The token comes first from info's ssrSubToken, ahead of the user's
  // own and subInfo's subToken. It is trimmed, and candidates that look like session cookies
  // (uid=1, PHPSESSID=x) are passed over. A direct clash or link address leaves the token empty,
  // so token_usable is false.
  const Row rows[] = {
      {"clash first", "{}", R"({"clash":"C","link":"L"})", "", "C", ""},
      {"link when clash is empty", "{}", R"({"clash":"","link":"L"})", "", "L", ""},
      {"built from the user token", R"({"token":" tk "})", "{}", "", base + "/link/tk?sub=3", "tk"},
      {"cookie-like candidates skipped", R"({"token":"uid=1","passwd":"pw"})",
       R"({"subToken":"PHPSESSID=x"})", "", base + "/link/pw?sub=3", "pw"},
      {"info token first", R"({"ssrSubToken":"u"})", R"({"subToken":"s"})", R"(,"ssrSubToken":"i")",
       base + "/link/i?sub=3", "i"},
      {"nothing at all", "{}", "{}", "", "", ""},
  };
  LogCapture log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    serve_user(row.user, row.sub_info, row.extra);
    auto sub = client().get_subscription(session_, {});
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->subscribe_url, row.url);
    EXPECT_EQ(sub->token, row.token);
    EXPECT_EQ(sub->token_usable, !row.token.empty());
    EXPECT_EQ(sub->plan_name, "Free");
    EXPECT_FALSE(sub->allow_new_period);
  }
  // Logged when no address can be chosen at all, as in the last row.
  EXPECT_TRUE(
      log.contains("WARN proxy_panel::sspanel: [sspanel] ⚠ subscribe_url 为空 "
                   "(clash/link/sub_token 全部缺失)"));
}

TEST_F(SSPanelAccountTest, RefusedRepliesFail) {
  server_.answer("GET", "/getuserinfo", Answer::text(200, R"({"ret":0,"msg":"请登录"})"));
  EXPECT_EQ(client().get_user_info(session_, {}).error(), PanelError::api("请登录"));
  EXPECT_EQ(client().get_subscription(session_, {}).error(), PanelError::api("请登录"));
}

TEST(ParsePanelDatetime, ReadsTextAsChinaTimeAndIntegersAsUnixSeconds) {
  struct Row {
    std::string json;
    std::optional<std::int64_t> expected;
  };
  // Text is "YYYY-MM-DD HH:MM:SS" in UTC+8 and is trimmed, so 1970-01-01 08:00:00 is 0; impossible
  // dates, a T separator or a bare date give nothing. Integers are Unix seconds, negatives
  // included, but 0, fractions, values past int64 and null give nothing.
  const Row rows[] = {
      {R"("2025-01-31 23:59:59")", kJan31},
      {R"("  2025-01-31 23:59:59 ")", kJan31},
      {R"("1970-01-01 08:00:00")", 0},
      {R"("2025-02-30 00:00:00")", std::nullopt},
      {R"("2025-01-31T23:59:59")", std::nullopt},
      {R"("2025-01-31")", std::nullopt},
      {R"("")", std::nullopt},
      {"1700000000", 1700000000},
      {"-5", -5},
      {"0", std::nullopt},
      {"1.5", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(parse_panel_datetime(parse(row.json)), row.expected);
  }
}

}  // namespace
}  // namespace quelt::panel
