#include "foundation/panel_error_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelt {
namespace {

struct ClassifyRow {
  std::string text;
  std::optional<std::string_view> code;
};

TEST(ClassifyPanelErrorText, OrderedRulesAndExclusions) {
  const std::vector<ClassifyRow> rows = {
      {"  验证码已过期  ", "panel_auth_code_expired"},
      {"验证码错误", "panel_auth_code_invalid"},
      {"Срок действия кода истёк", "panel_auth_code_expired"},
      {"Please enable 2FA: verification code required", std::nullopt},
      {"请填写邀请人", std::nullopt},
      {"Too many requests, try again later", "panel_auth_rate_limited"},
      {"Please try again later", "panel_auth_rate_limited"},
      {"验证码已发送", "panel_auth_rate_limited"},
      {"请点击按钮进行验证", "panel_captcha_required"},
      {"该邮箱已被使用", "panel_auth_email_taken"},
      {"User not found", "panel_auth_account_not_found"},
      {"Password must be at least 8 characters", "panel_auth_password_rule"},
      {"Incorrect email or password", "panel_auth_bad_credentials"},
      {"账户已停用", "panel_auth_account_banned"},
      {"需要邀请码", "panel_auth_invite_required"},
      {"ثبت\u200cنام بسته است", "panel_auth_registration_closed"},
      {"ثبتنام بسته است", std::nullopt},
      {"不支持的邮箱后缀", "panel_auth_email_not_allowed"},
      {"注册失败", "panel_register_failed"},
      {"Reset failed", "panel_password_reset_failed"},
      {"Unknown error", "msg_request_failed"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"something else", std::nullopt},
  };
  for (const ClassifyRow& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(classify_panel_error_text(row.text), row.code);
  }
}

TEST(ClassifyCheckinText, GroupsInOrder) {
  const std::vector<ClassifyRow> rows = {
      {"今日已签到", "msg_checkin_already"},
      {"签到功能未开启", "msg_checkin_disabled"},
      {"You have no active plan", "msg_checkin_unavailable"},
      {"Check-in DISABLED, already checked in", "msg_checkin_disabled"},
      {"Already checked in today", "msg_checkin_already"},
      {" ", std::nullopt},
      {"ok", std::nullopt},
  };
  for (const ClassifyRow& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(classify_checkin_text(row.text), row.code);
  }
}

TEST(SanitizeErrorBody, MasksUrlsCredentialsTokensAndHosts) {
  struct Row {
    std::string text;
    std::optional<std::string> sanitized;
  };
  const std::vector<Row> rows = {
      {"  plain refusal  ", "plain refusal"},
      {"", std::nullopt},
      {"<!DOCTYPE html><html><body>502</body></html>", std::nullopt},
      {"error <HTML> page", std::nullopt},
      {"bad token=abc, retry", "bad ***, retry"},
      {"bad \"token\": \"abc\" here", "bad *** here"},
      {"auth failed token：abc", "auth failed ***"},
      {"access_token=ab expired", "access_*** expired"},
      {"tokens=abc stay", "tokens=abc stay"},
      {"bearer abc123 short", "bearer abc123 short"},
      {"bearer abcdefghijkl rejected", "bearer *** rejected"},
      {"secret: abcdefgh\n  ijklmnopq\nnext", "***\nnext"},
      {"see https://ex.io/a.", "see ***."},
      {"see https://panel.example/api/v1/x.", "see ***"},
      {"cannot reach 192.168.1.10:8080 now", "cannot reach *** now"},
      {"cannot reach localhost:8080 now", "cannot reach localhost:8080 now"},
      {"id 0123456789abcdef0123 unknown", "id *** unknown"},
      {"id 0123456789abcde unknown", "id 0123456789abcde unknown"},
      {"https://panel.example/x", std::nullopt},
      {"*** https://a.example", std::nullopt},
      {"already *** then https://a.example", "already *** then ***"},
      {"x ***https://a.io", "x ***"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(sanitize_error_body(row.text), row.sanitized);
  }
}

TEST(SanitizeErrorBody, CutsLongTextsAt512Characters) {
  std::string text;
  while (text.size() < 3000) text += "ab ";
  text.resize(3000);
  EXPECT_EQ(sanitize_error_body(text), text.substr(0, 512) + "…");

  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "错";
  const auto cut = sanitize_error_body(chinese);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, chinese.substr(0, 512 * 3) + "…");
}

TEST(TakeChars, CountsCharactersNotBytes) {
  EXPECT_EQ(take_chars("密码错误", 2), "密码");
  EXPECT_EQ(take_chars("ab", 5), "ab");
  EXPECT_EQ(take_chars("abc", 0), "");
}

}  // namespace
}  // namespace quelt
