/*
 * Tests user_info_to_json, which writes a UserInfo as one JSON object in a fixed key order. Fields
 * with no value in the struct, such as username, device_limit, avatar_url, invite_code and
 * telegram_id, are written as null. gift_amount is left out when absent. expire_time is written as
 * an ISO-8601 UTC string.
 */
#include "core/session/user_info_json.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quelt {
namespace {

TEST(UserInfoJson, WritesEveryFieldInOrder) {
  using namespace std::chrono;
  const panel::UserInfo info{
      .id = 7,
      .email = "a@b.c",
      .plan_name = "Pro",
      .plan_id = 3,
      .balance = -5,
      .commission_balance = 2,
      .total_traffic = 100,
      .used_traffic = 40,
      .upload = 10,
      .download = 30,
      .remaining_traffic = 60,
      .expire_time = sys_days{year{2030} / 1 / 2} + hours(3) + minutes(4) + seconds(5),
      .reset_day = 1,
      .online_count = 2,
      .uuid = "u-1",
      .is_able_to_checkin = true,
      .remind_expire = true,
      .enable_login_notify = false,
  };
  EXPECT_EQ(user_info_to_json(info),
            R"({"id":7,"email":"a@b.c","username":null,"plan_name":"Pro","plan_id":3,)"
            R"("balance":-5,"commission_balance":2,"total_traffic":100,"used_traffic":40,)"
            R"("upload":10,"download":30,"remaining_traffic":60,)"
            R"("expire_time":"2030-01-02T03:04:05Z","reset_day":1,"online_count":2,)"
            R"("device_limit":null,"uuid":"u-1","avatar_url":null,"is_able_to_checkin":true,)"
            R"("invite_code":null,"telegram_id":null,"remind_expire":true,"remind_traffic":false,)"
            R"("enable_login_notify":false})");
}

TEST(UserInfoJson, AbsentOptionalsAreNullOrLeftOut) {
  // A default UserInfo has no expiry, so expire_time is null.
  const std::string text = user_info_to_json(panel::UserInfo{});
  EXPECT_NE(text.find(R"("expire_time":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("username":null)"), std::string::npos);
  EXPECT_EQ(text.find("gift_amount"), std::string::npos);
  // The text ends at remind_traffic. So enable_login_notify, like gift_amount, is omitted when
  // unset.
  EXPECT_TRUE(text.ends_with(R"("remind_traffic":false})"));
}

}  // namespace
}  // namespace quelt
