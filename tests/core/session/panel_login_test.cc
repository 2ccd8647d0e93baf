/*
 * Checks the panel login flow and its helpers. masked_panel_host and is_business_login_failure are
 * tested on their own first. The PanelLogin fixture then runs panel_login against a local HTTP
 * server. The request it sends carries blanks around the email and the password, and a secret
 * marker in the password. Each test then checks four things: the session JSON returned, the body
 * the server received, the log lines, and what telemetry recorded. expect_no_secret checks that
 * neither the password nor the email's local part reaches any log line.
 */
#include "core/session/panel_login.h"

#include <gtest/gtest.h>

#include <string>

#include "core/core_fixture.h"
#include "core/quelt_core.h"
#include "foundation/error_codes.h"
#include "log/telemetry.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::Answer;

TEST(MaskedPanelHost, ShowsSevenCharactersOrMoreByTheirEnds) {
  struct Row {
    std::string url;
    std::string masked;
  };
  // The host is taken from after the last "//" in the URL. Hosts of 7 or more characters keep
  // their first and last three, and shorter ones become "***". Counting is by characters, not
  // bytes, as the CJK row shows. In the third row the host is "x.io", which is too short to show.
  const Row rows[] = {
      {"https://abcdef/x", "***"},
      {"https://abcdefg/x", "abc...efg"},
      {"https://u@panel.example.com:8443/api//x.io/y", "***"},  // after the last "//"
      {"panel.example.com/path", "pan...com"},
      {"https://一二三四五六七/", "一二三...五六七"},
      {"", "***"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(masked_panel_host(row.url), row.masked);
  }
}

TEST(BusinessLoginFailure, RefusalsAndRedirects) {
  struct Row {
    CoreError error;
    bool business;
  };
  // Refusals by the panel and redirect answers count as business failures. Timeouts, 5xx statuses
  // and the generic login failure do not.
  const Row rows[] = {
      {CoreError::from_code("panel_auth_rejected"), true},
      {CoreError::from_code("panel_auth_bad_credentials"), true},
      {CoreError::from_code("net_too_many_redirects"), true},
      {CoreError::with_params("net_http_status", {"302"}), true},
      {CoreError::from_code("net_redirect_loop"), true},
      {CoreError::from_code("net_timeout"), false},
      {CoreError::with_params("net_http_status", {"500"}), false},
      {CoreError::from_code("panel_login_failed"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(to_string(row.error));
    EXPECT_EQ(is_business_login_failure(row.error), row.business);
  }
}

class PanelLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create();
    ASSERT_TRUE(core_);
  }
  LoginRequest request(std::string_view type = "v2board") {
    url_ = panel_.url("/");
    return LoginRequest{.panel_url = url_,
                        .panel_type = type,
                        .email = "  alice@example.com\t",
                        .password = " pw SECRET "};
  }
  void expect_no_secret(const testing::LogCapture& log) {
    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
      EXPECT_EQ(line.find("alice@"), std::string::npos) << line;
    }
  }

  core_testing::TestCoreEnv env_;
  testing::HttpServer panel_;
  std::string url_;
  CoreHandle core_;
};

TEST_F(PanelLogin, SendsTheTrimmedEmailAndRecordsTheMaskedUser) {
  panel_.answer("POST", "/api/v1/passport/auth/login",
                Answer::text(200, R"({"data":{"auth_data":"tok-SECRET"}})"));
  testing::LogCapture log;
  auto session = panel_login(*core_, request());
  ASSERT_TRUE(session) << to_string(session.error());
  // The panel_url in the session has no trailing slash, although the request used panel_.url("/").
  // The type is written in its canonical "V2Board" spelling.
  EXPECT_EQ(*session, R"({"token":"tok-SECRET","panel_url":")" + panel_.url("") +
                          R"(","panel_type":"V2Board","api_prefix":null})");
  // The email is trimmed before sending, but the password goes out exactly as given, blanks
  // included.
  EXPECT_EQ(panel_.requests().at(0).body,
            R"({"email":"alice@example.com","password":" pw SECRET "})");
  const std::string port = std::to_string(panel_.port());
  EXPECT_TRUE(log.contains("[面板] 登录开始: 邮箱=ali***@example.com, 面板=127..." +
                           port.substr(port.size() - 3) + ", 类型=v2board"));
  EXPECT_TRUE(log.contains("INFO proxy_ffi::quelt_core::panel: [面板] 登录成功: 邮箱=ali***@example.com"));
  expect_no_secret(log);

  // A successful login sets the telemetry user to the masked email. It also adds an info
  // breadcrumb in the auth category, whose plan field is empty here because the answer holds no
  // plan.
  const json::Value scope = env_.telemetry().scope_snapshot();
  EXPECT_EQ(json::dump(scope["user"]), R"({"email":"ali***@example.com"})");
  const json::Value& crumbs = scope["breadcrumbs"]["values"];
  ASSERT_FALSE(crumbs.empty());
  const json::Value& crumb = crumbs.back();
  EXPECT_EQ(crumb["category"], "auth");
  EXPECT_EQ(crumb["level"], "info");
  EXPECT_EQ(crumb["message"], "login success email=ali***@example.com plan=");
}

TEST_F(PanelLogin, WithoutTelemetryNothingIsRecorded) {
  TelemetryGuard unset;
  CoreHandle quiet = env_.create([&](CoreOptions& options) { options.telemetry = &unset; });
  ASSERT_TRUE(quiet);
  panel_.answer("POST", "/api/v1/passport/auth/login",
                Answer::text(200, R"({"data":{"auth_data":"tok"}})"));
  ASSERT_TRUE(panel_login(*quiet, request()));
  // The login succeeds without touching the unset guard or the environment's telemetry scope.
  EXPECT_FALSE(unset.is_set());
  EXPECT_FALSE(env_.telemetry().scope_snapshot().contains("user"));
}

TEST_F(PanelLogin, SortsRefusals) {
  struct Row {
    std::string msg;
    CoreError error;
  };
  // The SSPanel answer {"ret":0,...} is a refusal. The message "wrong password" maps to bad
  // credentials. Any other message becomes panel_auth_rejected, which carries the panel's own
  // text.
  const Row rows[] = {
      {"wrong password", CoreError::from_code("panel_auth_bad_credentials")},
      {"the moon is made of cheese",
       CoreError{.code = "panel_auth_rejected", .params = {}, .message = "the moon is made of cheese"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.msg);
    panel_.answer("POST", "/auth/login",
                  Answer::text(200, R"({"ret":0,"msg":")" + row.msg + R"("})"));
    testing::LogCapture log;
    auto session = panel_login(*core_, request("sspanel"));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), row.error);
    // A business failure is logged at INFO, with the masked email and the error's string form.
    EXPECT_TRUE(log.contains("INFO proxy_ffi::quelt_core::panel: [面板] 登录失败(业务态): "
                             "邮箱=ali***@example.com, 错误=" +
                             to_string(row.error)));
    expect_no_secret(log);
  }
}

TEST_F(PanelLogin, ATransportFailureIsLoggedAtError) {
  // The temporary server is destroyed at the end of this statement, so nothing listens on its port
  // any more.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::HttpServer().port());
  testing::LogCapture log;
  auto session = panel_login(*core_, LoginRequest{.panel_url = dead,
                                                  .panel_type = "v2board",
                                                  .email = "alice@example.com",
                                                  .password = "SECRET"});
  ASSERT_FALSE(session);
  // A transport failure is classed as a network failure. Its single log line is written at Error,
  // unlike the INFO line of a business refusal.
  EXPECT_EQ(error_class_of(session.error().code), ErrorClass::NetworkFailure);
  const auto failed = log.find("[面板] 登录失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  expect_no_secret(log);
}

}  // namespace
}  // namespace quelt
