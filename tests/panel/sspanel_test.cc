/*
 * Tests SSPanelClient's login and how a session token is carried on later requests. Login keeps
 * only session cookies from Set-Cookie and returns them as the token; with none, it returns base64
 * of "email:password" instead. Later requests send a cookie token as the Cookie header as is. A
 * credential token is decoded and used to log in again before each request.
 * extract_session_cookie, looks_like_session_cookie and check_sspanel_response are also checked on
 * their own.
 */
#include "panel/sspanel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "panel/panel_fakes.h"
#include "panel/sspanel_shop.h"
#include "platform/base64.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt::panel {
namespace {

using quelt::testing::Answer;
using quelt::testing::HttpServer;
using quelt::testing::LogCapture;

// Class 1 is not named by any config here, so reading this also fetches /getusershops to name it.
constexpr std::string_view kUserInfo =
    R"({"ret":1,"info":{"user":{"class":1,"email":"a@b.c"},"subInfo":{}}})";

Answer with_cookies(int status, std::string body, std::vector<std::string> cookies) {
  Answer answer = Answer::text(status, std::move(body));
  for (auto& cookie : cookies) answer.headers.push_back({"Set-Cookie", std::move(cookie)});
  return answer;
}

// Standard alphabet with padding, the form the login fallback produces.
std::string credential_token(std::string_view text) {
  return base64::encode(text, base64::Alphabet::Standard, base64::Padding::With);
}

class SSPanelTest : public ::testing::Test {
 protected:
  SSPanelClient client(std::optional<SSPanelMetronConfig> config = std::nullopt) const {
    // The base address ends in "/", yet requests still go to /auth/login. The returned session's
    // panel_url has no trailing slash, matching what session() builds.
    SSPanelClient c(server_.url("/"), "Metron/1", std::nullopt, std::move(config));
    c.set_class_name_cache(std::make_shared<ClassNameCache>());
    return c;
  }
  Session session(std::string token) const {
    return Session{.token = std::move(token),
                   .panel_url = server_.url(""),
                   .panel_type = PanelType::SSPanelMetron,
                   .api_prefix = std::nullopt};
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests())
      out.push_back(request.method + " " + request.path);
    return out;
  }

  HttpServer server_;
};

TEST_F(SSPanelTest, LoginKeepsTheSessionCookies) {
  server_.answer("POST", "/auth/login",
                 with_cookies(200, R"({"ret":1,"msg":"ok"})",
                              {"PHPSESSID=abc; path=/",
                               "uid=7; expires=Wed, 21 Oct 2037 07:28:00 GMT", "lang=zh"}));
  // The body is url-encoded email, passwd and remember_me=on, and the captcha argument does not
  // appear in it. The token joins PHPSESSID and uid in order, with their attributes and the lang
  // cookie dropped.
  auto logged_in = client().login("user@example.com", "p:w", "captcha", {});
  ASSERT_TRUE(logged_in);
  EXPECT_EQ(*logged_in, session("PHPSESSID=abc; uid=7"));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "email=user%40example.com&passwd=p%3Aw&remember_me=on");
  EXPECT_EQ(requests[0].header("User-Agent"), "Metron/1");
}

TEST_F(SSPanelTest, LoginFallsBackToTheCredentialToken) {
  server_.answer("POST", "/auth/login",
                 with_cookies(200, R"({"ret":1})", {"lang=zh; path=/", "theme=dark"}));
  LogCapture log;
  // Neither lang nor theme is a session cookie, so the token falls back to base64 of
  // email:password, and the log lists the cookie names seen.
  auto logged_in = client().login("user@example.com", "p:w", std::nullopt, {});
  ASSERT_TRUE(logged_in);
  EXPECT_EQ(logged_in->token, credential_token("user@example.com:p:w"));
  EXPECT_TRUE(
      log.contains("WARN proxy_panel::sspanel: [sspanel] login extract_session_cookie "
                   "返回 None set-cookie 列表=[\"lang\", \"theme\"]"));
  EXPECT_TRUE(log.contains("[sspanel] login ⚠ 未提取到 session cookie"));
}

TEST_F(SSPanelTest, LoginRefusals) {
  struct Row {
    std::string name;
    Answer answer;
    PanelError expected;
  };
  // ret must be the integer 1: 0 gives auth_failed with msg, and the string "1" fails with an
  // empty message. A body that is not JSON is invalid_response, and a redirect back to the login
  // page is an API error.
  const Row rows[] = {
      {"ret 0", with_cookies(200, R"({"ret":0,"msg":"密码错误"})", {"PHPSESSID=abc"}),
       PanelError::auth_failed("密码错误")},
      {"ret text", Answer::text(200, R"({"ret":"1"})"), PanelError::auth_failed("")},
      {"not json", Answer::text(200, "<p>maintenance</p>"),
       PanelError::invalid_response("Invalid JSON: expected value at line 1 column 1")},
      {"login redirect", Answer::redirect("/auth/login?x=1"), PanelError::api("")},
      // Any reply but a redirect is read as the login's answer, whatever its status.
      {"unknown path", Answer::text(404, "gone"),
       PanelError::invalid_response("Invalid JSON: expected value at line 1 column 1")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.answer("POST", "/auth/login", row.answer);
    EXPECT_EQ(client().login("a@b.c", "pw", std::nullopt, {}).error(), row.expected);
  }
}

TEST_F(SSPanelTest, ExtractsOnlySessionCookies) {
  struct Row {
    std::vector<std::string> set_cookies;
    std::optional<std::string> expected;
  };
  // Names match case-insensitively. PHPSESSID is written in upper case while other names keep
  // theirs. Spaces around name and value are trimmed, the later of two equal names wins, and a
  // cookie without "=" or with a control character in its value is skipped.
  const Row rows[] = {
      {{"PhpSessId=a; Path=/"}, "PHPSESSID=a"},
      {{"UID = 7 ", "lang=zh"}, "UID=7"},
      {{"key=k", "email=e%40x", "ip=1.2.3.4", "expire_in=99"},
       "key=k; email=e%40x; ip=1.2.3.4; expire_in=99"},
      {{"uid=1", "uid=2"}, "uid=2"},
      {{"uid"}, std::nullopt},
      {{"uid=\x01"}, std::nullopt},
      {{"lang=zh"}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.set_cookies.front());
    std::vector<http::HttpHeader> headers = {{"Content-Type", "application/json"}};
    for (const auto& value : row.set_cookies) headers.push_back({"set-cookie", value});
    EXPECT_EQ(extract_session_cookie(headers), row.expected);
  }
}

TEST_F(SSPanelTest, CookieSessionsGoOutAsTheCookieHeader) {
  server_.answer("GET", "/getuserinfo", Answer::text(200, std::string(kUserInfo)));
  server_.answer("GET", "/getusershops", Answer::text(200, R"({"ret":1,"arr":{"shops":[]}})"));
  // The whole token, lang included, becomes the Cookie header, and no Authorization header is
  // sent.
  const std::string token = "lang=en; uid=7; PHPSESSID=s";
  auto info = client().get_user_info(session(token), {});
  ASSERT_TRUE(info);
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /getuserinfo", "GET /getusershops"}));
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.header("Cookie"), token);
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
  }
}

TEST_F(SSPanelTest, CredentialTokensLogInBeforeEachRequest) {
  server_.answer("POST", "/auth/login",
                 with_cookies(200, R"({"ret":0})", {"PHPSESSID=fresh; path=/"}));
  server_.answer("GET", "/getuserinfo", Answer::text(200, std::string(kUserInfo)));
  server_.answer("GET", "/getusershops", Answer::text(200, R"({"ret":1,"arr":{"shops":[]}})"));
  // A token of its own: the shared HTTP client (and its cookies) is per token.
  auto info = client().get_user_info(session(credential_token("relogin@example.com:p:w:x")), {});
  ASSERT_TRUE(info);
  // A login precedes each GET even though its reply has ret 0. The password is everything after
  // the first colon, "p:w:x".
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /auth/login", "GET /getuserinfo",
                                               "POST /auth/login", "GET /getusershops"}));
  const auto requests = server_.requests();
  EXPECT_EQ(requests[0].body, "email=relogin%40example.com&passwd=p%3Aw%3Ax&remember_me=on");
  EXPECT_EQ(requests[1].header("Cookie"), "PHPSESSID=fresh");
  EXPECT_EQ(requests[3].header("Cookie"), "PHPSESSID=fresh");
}

TEST_F(SSPanelTest, MalformedCredentialTokensFailWithoutARequest) {
  LogCapture log;
  // Tokens with no colon, tokens that are not base64, and tokens that decode to non-UTF-8 all fail
  // as auth_failed("") before any request, each with its own warning.
  for (const std::string& token :
       {credential_token("no-colon"), std::string("not base64!"), credential_token("\xff:x")}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(client().get_subscription(session(token), {}).error(), PanelError::auth_failed(""));
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(log.contains(
      "WARN proxy_panel::sspanel: [sspanel] relogin base64 解析失败 → token 格式异常"));
  EXPECT_TRUE(log.contains("WARN proxy_panel::sspanel: [sspanel] base64 token 解码失败: "));
  EXPECT_TRUE(log.contains("WARN proxy_panel::sspanel: [sspanel] base64 token 非 UTF-8: "));
}

TEST(SSPanelSession, RecognisesCookieTokens) {
  // A token counts as a cookie when any of its pairs names a known cookie. Here PHPSESSID matches
  // only in upper case, unlike in extract_session_cookie.
  EXPECT_TRUE(looks_like_session_cookie("x; uid=1"));
  EXPECT_TRUE(looks_like_session_cookie("PHPSESSID=a"));
  EXPECT_TRUE(looks_like_session_cookie("apikey=1"));
  EXPECT_FALSE(looks_like_session_cookie("phpsessid=a"));
  EXPECT_FALSE(looks_like_session_cookie(credential_token("a@b.c:pw")));
}

TEST(SSPanelSession, ChecksTheEnvelope) {
  // Success needs ret to be the integer 1. Otherwise msg becomes the API error, or "" when msg is
  // not a string.
  EXPECT_TRUE(check_sspanel_response(*json::parse(R"({"ret":1})")));
  EXPECT_EQ(check_sspanel_response(*json::parse(R"({"ret":"1","msg":"m"})")).error(),
            PanelError::api("m"));
  EXPECT_EQ(check_sspanel_response(*json::parse(R"({"ret":0,"msg":5})")).error(),
            PanelError::api(""));
}

}  // namespace
}  // namespace quelt::panel
