/*
 * Tests how panel replies and transport failures become PanelError values, and what the classifier
 * logs and records as telemetry on the way. ClassifyResponseTest serves canned answers from a
 * local HttpServer through a PanelHttpClient under the "/api" prefix, so each row takes the real
 * request path. Other tests call the helpers directly: redirect judgements, numeric and message
 * readers, JSON sniffing and the redacting body preview. Log lines and telemetry are compared as
 * exact text, level, target and redaction markers included.
 */
#include "panel/classify.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "panel/panel_fakes.h"
#include "panel/panel_http_client.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/secret_text.h"

namespace quelt::panel {
namespace {

using quelt::testing::Answer;
using quelt::testing::HttpServer;
using quelt::testing::LogCapture;
using K = FailureKind::Kind;

// An endpoint failure shows its kind, then the message in parentheses, keeping empty parentheses
// when there is none.
TEST(PanelErrorDisplay, ShowsEachVariant) {
  struct Row {
    PanelError error;
    std::string text;
  };
  const Row rows[] = {
      {PanelError::auth_failed(""), "Authentication failed: "},
      {PanelError::api("余额不足"), "API error: 余额不足"},
      {PanelError::network(FailureKind::of(K::Timeout)), "Network error: Timeout"},
      {PanelError::network(FailureKind::redirect(302)), "Network error: Redirect(302)"},
      {PanelError::endpoint_failure("not found", FailureKind::of(K::HttpStatus)),
       "Endpoint failure: HttpStatus (not found)"},
      {PanelError::endpoint_failure("", FailureKind::of(K::HttpStatus)),
       "Endpoint failure: HttpStatus ()"},
      {PanelError::not_supported("fetch_server_rates"),
       "Feature not supported: fetch_server_rates"},
      {PanelError::invalid_response("Expected servers array"),
       "Invalid response: Expected servers array"},
      {PanelError::no_payment_gateway(), "No payment gateway available"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(to_string(row.error), row.text);
  }
}

class ClassifyResponseTest : public ::testing::Test {
 protected:
  // Serves GET /api/x but requests "/x", relying on the client to add its "/api" prefix; follow
  // goes straight to get and is what the rows call replayable.
  PanelResult<json::Value> fetch(Answer answer, bool follow = false) {
    server_.answer("GET", "/api/x", std::move(answer));
    return client_.get("/x", {}, follow);
  }

  HttpServer server_;
  // server_ is declared first, and members are built in declaration order, so it exists when its
  // url is taken here.
  PanelHttpClient client_{*build_http_client(std::nullopt), server_.url(""), "/api"};
};

// Replaces the header list with one Content-Type, which tells the CDN row apart from a plain 200
// body.
Answer with_type(int status, std::string body, std::string type) {
  Answer answer = Answer::text(status, std::move(body));
  answer.headers = {{"Content-Type", std::move(type)}};
  return answer;
}

// 401 is always an authentication failure, but 403 only with a JSON body; an HTML 403 is an
// endpoint failure. 404, 405 and 502 are endpoint failures carrying "message" or "msg"; other 4xx
// and 5xx codes are API errors with that text or empty. A 200 returns any parsed value unless its
// Content-Type marks HTML; otherwise a parse failure quotes the body.
TEST_F(ClassifyResponseTest, JudgesEachStatus) {
  const std::string self = server_.url("/api/x");
  struct Row {
    std::string name;
    Answer answer;
    bool follow;
    PanelResult<json::Value> expected;
  };
  // Lets success and failure rows share one result type.
  auto fail = [](PanelError e) -> PanelResult<json::Value> { return std::unexpected(e); };
  // A redirect to a login path is an authentication failure. Back to the same URL but for the
  // fragment, a 302 is a loop only with follow set and an empty API error without it, while a 301
  // is a loop either way. Off-site, a followed 302 gives Redirect(302) and an unfollowed 307 an
  // empty API error.
  const std::vector<Row> rows = {
      {"401 html", Answer::text(401, "<html>login</html>"), false,
       fail(PanelError::auth_failed(""))},
      {"403 html", Answer::text(403, "<html>blocked</html>"), false,
       fail(PanelError::endpoint_failure("", FailureKind::of(K::HttpStatus)))},
      {"403 json", Answer::text(403, R"({"message":"expired"})"), false,
       fail(PanelError::auth_failed(""))},
      {"404 json message", Answer::text(404, R"({"message":"not found"})"), false,
       fail(PanelError::endpoint_failure("not found", FailureKind::of(K::HttpStatus)))},
      {"405 text", Answer::text(405, "nope"), false,
       fail(PanelError::endpoint_failure("", FailureKind::of(K::HttpStatus)))},
      {"502", Answer::text(502, R"({"msg":"bad gateway"})"), false,
       fail(PanelError::endpoint_failure("bad gateway", FailureKind::of(K::HttpStatus)))},
      {"500 sqlstate", Answer::text(500, R"({"message":"SQLSTATE[42S22] x"})"), false,
       fail(PanelError::api("SQLSTATE[42S22] x"))},
      {"500 business", Answer::text(500, R"({"message":"余额不足"})"), false,
       fail(PanelError::api("余额不足"))},
      {"500 text", Answer::text(500, "oops"), false, fail(PanelError::api(""))},
      {"501 no message", Answer::text(501, R"({"code":1})"), false, fail(PanelError::api(""))},
      {"400 json", Answer::text(400, R"({"code":1})"), false, fail(PanelError::api(""))},
      {"422 msg", Answer::text(422, R"({"msg":"邮箱格式错误"})"), false,
       fail(PanelError::api("邮箱格式错误"))},
      {"418 text", Answer::text(418, "teapot"), false, fail(PanelError::api(""))},
      {"200 cdn page", with_type(200, "  <!DOCTYPE html><p>cdn</p>", "text/html"), false,
       fail(PanelError::network(FailureKind::of(K::CdnBlocked)))},
      {"200 upper-case html", Answer::text(200, "<HTML>"), false,
       fail(PanelError::invalid_response(
           "Invalid JSON: expected value at line 1 column 1 (body: <HTML>)"))},
      {"200 array", Answer::text(200, "[]"), false, json::Value::array()},
      {"200 number", Answer::text(200, "5"), false, json::Value(5)},
      {"302 to login", Answer::redirect("/login"), false, fail(PanelError::auth_failed(""))},
      {"302 loop replayable", Answer::redirect(self + "#top"), true,
       fail(PanelError::network(FailureKind::of(K::RedirectLoop)))},
      {"302 loop not replayable", Answer::redirect(self + "#top"), false,
       fail(PanelError::api(""))},
      {"301 loop not replayable", Answer::redirect(self, 301), false,
       fail(PanelError::network(FailureKind::of(K::RedirectLoop)))},
      {"302 other site replayable", Answer::redirect("http://example.invalid/x"), true,
       fail(PanelError::network(FailureKind::redirect(302)))},
      {"307 other site not replayable", Answer::redirect("http://example.invalid/x", 307), false,
       fail(PanelError::api(""))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fetch(row.answer, row.follow), row.expected);
  }
}

// Both are 500 with a message, but the database-error one logs at ERROR as a server error and the
// other at WARN as a business error.
TEST_F(ClassifyResponseTest, LogsServerFaultsApartFromBusinessRefusals) {
  LogCapture log;
  (void)fetch(Answer::text(500, R"({"message":"SQLSTATE[42S22] x"})"));
  (void)fetch(Answer::text(500, R"({"message":"余额不足"})"));
  const std::string url = server_.url("/api/x");
  EXPECT_TRUE(log.contains("ERROR proxy_panel::client: [panel] 服务端错误 url=" + url +
                           " status=500 msg=SQLSTATE[42S22] x"));
  EXPECT_TRUE(log.contains("WARN proxy_panel::client: [panel] 服务端业务错误 url=" + url +
                           " status=500 msg=余额不足"));
}

// With quiet set, a 500 still fails but logs its server error at WARN and writes no telemetry tags
// or breadcrumbs.
TEST_F(ClassifyResponseTest, QuietRequestsWarnAndLeaveTelemetryAlone) {
  testing::ScopedTelemetry telemetry;
  LogCapture log;
  client_.set_quiet(true);
  EXPECT_FALSE(fetch(Answer::text(500, "oops")));
  EXPECT_TRUE(log.contains("WARN proxy_panel::client: [panel] 服务端错误"));
  EXPECT_TRUE(telemetry->record().tags.empty());
  EXPECT_TRUE(telemetry->record().breadcrumbs.empty());
}

// The status becomes a tag, the URL and body quoted JSON strings in extras, plus one breadcrumb;
// in each, the segment after /sub/ and the password value read <redacted>.
TEST_F(ClassifyResponseTest, RecordsTheLastFailureWithoutSecrets) {
  testing::ScopedTelemetry telemetry;
  server_.answer("GET", "/api/sub/abc123", Answer::text(503, R"({"password": "hunter2"})"));
  (void)client_.get("/sub/abc123", {}, false);
  const std::string url = server_.url("/api/sub/<redacted>");
  auto record = telemetry->record();
  EXPECT_EQ(record.tags,
            (std::vector<std::pair<std::string, std::string>>{{"panel.last_http_status", "503"}}));
  EXPECT_EQ(record.extras, (std::vector<std::pair<std::string, std::string>>{
                               {"panel.last_error_url", "\"" + url + "\""},
                               {"panel.last_error_body", R"("{\"password\": <redacted>}")"}}));
  EXPECT_EQ(record.breadcrumbs, std::vector<std::string>{"panel|default|error|HTTP 503 " + url +
                                                         " body={\"password\": <redacted>}"});
}

// The 24 bytes are the body as sent; only the preview has the email value masked.
TEST_F(ClassifyResponseTest, PreviewsOfSuccessfulRepliesAreRedacted) {
  LogCapture log;
  client_.set_user_agent("ua/1");
  auto reply = fetch(Answer::text(200, R"({"email":"a@b.c","ok":1})"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(log.contains(
      "INFO proxy_panel::client: [panel] HTTP 200 完成 ua=ua/1 url=" + server_.url("/api/x") +
      R"( body=24 bytes preview={"email": <redacted>,"ok":1})"));
}

// Every reply preview the classifier logs or records, for each status path
// that shows one.
TEST_F(ClassifyResponseTest, NoPreviewShowsASecret) {
  struct Row {
    const char* path;
    int status;
  };
  const Row rows[] = {
      {"success preview and JSON failure", 200},
      {"server error", 500},
      {"client error", 418},
      {"authentication failure", 401},
      {"403 from a middle box", 403},
  };
  // Each status gets fresh telemetry and log capture, and previewed must turn true, so no row
  // passes by showing no preview at all.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    testing::ScopedTelemetry telemetry;
    LogCapture log;
    (void)fetch(Answer::text(row.status, std::string(quelt::testing::kSecretLine)));
    std::vector<std::string> shown_texts = log.lines();
    for (const auto& [name, value] : telemetry->record().extras) shown_texts.push_back(value);
    for (const std::string& crumb : telemetry->record().breadcrumbs) shown_texts.push_back(crumb);
    bool previewed = false;
    for (const std::string& text : shown_texts) {
      EXPECT_EQ(quelt::testing::secrets_in(text), std::vector<std::string>{}) << text;
      if (text.find(R"("password": <redacted>)") != std::string::npos) previewed = true;
    }
    EXPECT_TRUE(previewed);
  }
}

// Dns and proxy failures join refused connections, a failed receive joins failed sends, and
// invalid or cancelled requests fall to Other.
TEST(ClassifyTransportError, TellsConnectionFailuresApart) {
  struct Row {
    http::HttpError::Kind kind;
    K expected;
  };
  const Row rows[] = {
      {http::HttpError::Kind::Timeout, K::Timeout},
      {http::HttpError::Kind::ConnectFailed, K::ConnRefused},
      {http::HttpError::Kind::Dns, K::ConnRefused},
      {http::HttpError::Kind::ProxyFailed, K::ConnRefused},
      {http::HttpError::Kind::SendFailed, K::SendFailed},
      {http::HttpError::Kind::RecvFailed, K::SendFailed},
      {http::HttpError::Kind::TooManyRedirects, K::TooManyRedirects},
      {http::HttpError::Kind::Decode, K::DecodeFailed},
      {http::HttpError::Kind::InvalidRequest, K::Other},
      {http::HttpError::Kind::Cancelled, K::Other},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    EXPECT_EQ(classify_transport_error("http://h/x", http::HttpError{row.kind, "failed"}),
              PanelError::network(FailureKind::of(row.expected)));
  }
}

// An oversized body is an invalid response prefixing the transport message, logged once at ERROR
// with content_type=(none).
TEST(ClassifyTransportError, ABodyPastTheCapIsAFailedRead) {
  LogCapture log;
  EXPECT_EQ(classify_transport_error("http://h/x", http::HttpError{http::HttpError::Kind::BodyTooLarge,
                                                                   "response from http://h exceeds "
                                                                   "67108864 bytes"}),
            PanelError::invalid_response(
                "Failed to read response: response from http://h exceeds 67108864 bytes"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "ERROR proxy_panel::client: [panel] 读取响应 body 失败 url=http://h/x "
                             "content_type=(none) error=response from http://h exceeds 67108864 "
                             "bytes"});
}

// The token value is masked in the url field and inside the transport's own error text.
TEST(ClassifyTransportError, RedactsTheUrlInItsLogLine) {
  LogCapture log;
  (void)classify_transport_error(
      "http://h/x?token=abc",
      http::HttpError{http::HttpError::Kind::Timeout, "request to http://h/x?token=abc timed out"});
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"INFO proxy_panel::client: [panel] HTTP 请求超时 "
                                     "url=http://h/x?token=<redacted> "
                                     "error=request to http://h/x?token=<redacted> timed out"});
}

// Hosts compare without case and a subdomain counts as the same site, but a host merely ending in
// the same letters does not. https to http leaves the site; http to https stays.
TEST(RedirectJudgements, SameSite) {
  struct Row {
    std::string current, target;
    bool expected;
  };
  const Row rows[] = {
      {"https://panel.example/a", "https://panel.example/b", true},
      {"https://panel.example/a", "https://api.PANEL.example/b", true},
      {"https://panel.example/a", "http://panel.example/b", false},
      {"http://panel.example/a", "https://panel.example/b", true},
      {"https://panel.example/a", "https://evilpanel.example/b", false},
      {"https://panel.example/a", "https://other.example/b", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.current + " -> " + row.target);
    EXPECT_EQ(is_same_site(row.current, row.target), row.expected);
  }
}

// A login target is trimmed and matched without case or trailing slash, but not from the login
// page itself or on another host. A loop ignores fragment, host case and the default 443 port, but
// a trailing slash makes a new path.
TEST(RedirectJudgements, LoginAndLoop) {
  EXPECT_TRUE(is_login_redirect("https://p.example/api/user", " /auth/LOGIN/ "));
  EXPECT_FALSE(is_login_redirect("https://p.example/login", "/login/"));
  EXPECT_FALSE(is_login_redirect("https://p.example/x", "https://other.example/login"));
  EXPECT_TRUE(is_redirect_loop("https://p.example/a?b=1#x", "/a?b=1#y"));
  EXPECT_TRUE(is_redirect_loop("https://P.example:443/a", "https://p.example/a"));
  EXPECT_FALSE(is_redirect_loop("https://p.example/a", "/a/"));
}

// Numeric strings are trimmed and cut toward zero, so "3.9" gives 3, and "1e30" saturates to
// UINT64_MAX. A JSON number must already be a non-negative integer: 2.5 and -1 give nothing.
TEST(ReplyReaders, JsonAsU64) {
  struct Row {
    std::string json;
    std::optional<std::uint64_t> expected;
  };
  const Row rows[] = {
      {"5", 5},
      {R"("5")", 5},
      {R"(" 7 ")", 7},
      {R"("3.9")", 3},
      {R"("12.7")", 12},
      {R"("1e30")", UINT64_MAX},
      {R"("-1")", std::nullopt},
      {"-1", std::nullopt},
      {"2.5", std::nullopt},
      {"true", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"("NaN")", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(json_as_u64(*json::parse(row.json)), row.expected);
  }
}

// A non-string "message" falls through to "msg", but an empty string one is returned as is.
// Sniffing trims whitespace and wants a body that parses as an object, so a bare number fails.
TEST(ReplyReaders, ResponseMessageAndJsonSniffing) {
  EXPECT_EQ(response_message(*json::parse(R"({"message":5,"msg":"m"})")), "m");
  EXPECT_EQ(response_message(*json::parse(R"({"message":"","msg":"m"})")), "");
  EXPECT_EQ(response_message(*json::parse(R"(["message"])")), std::nullopt);
  EXPECT_TRUE(body_looks_like_json(" \n{\"a\":1} "));
  EXPECT_FALSE(body_looks_like_json("5"));
  EXPECT_FALSE(body_looks_like_json("{broken"));
}

TEST(ReplyReaders, BodyPreviewIsCutAndRedacted) {
  json::Value value = {{"password", "x"}, {"z", std::string(400, 'a')}};
  // Size: 5 for "head=", 300 cut characters, minus 3 for "x" with quotes, plus 11 for "
  // <redacted>".
  const std::string preview = body_preview(value);
  EXPECT_EQ(preview.substr(0, 40), R"(head={"password": <redacted>,"z":"aaaaaa)");
  // 300 characters of the compact text, before redaction.
  EXPECT_EQ(preview.size(), 5 + 300 - 3 + 11);
}

TEST(ReplyReaders, BodyPreviewShowsNoSecret) {
  // A v2board subscription reply and neighbours of the kind panels send.
  const json::Value reply = *json::parse(
      R"({"data":{"subscribe_url":"https://p.example/api/v1/client/subscribe?token=tk-2",)"
      R"("token":"tk-1","nodes":[{"password":"pw-1","uuid":"uu-1"},)"
      R"({"password":"pw-2","uuid":"uu-2"}],"note":"password=pw-3",)"
      R"("proxy":"socks5://user:pw-4@h:1"}})");
  // Keys come out sorted; password, uuid and token members, "password=" in text, proxy URL
  // credentials and token query values are masked, and escaped slashes are written plain.
  const std::string preview = body_preview(reply);
  EXPECT_EQ(quelt::testing::secrets_in(preview), std::vector<std::string>{}) << preview;
  EXPECT_EQ(preview,
            R"(head={"data":{"nodes":[{"password": <redacted>,"uuid": <redacted>},)"
            R"({"password": <redacted>,"uuid": <redacted>}],"note":"password=<redacted>",)"
            R"("proxy":"socks5://<redacted>@h:1",)"
            R"("subscribe_url":"https://p.example/api/v1/client/subscribe?token=<redacted>",)"
            R"("token": <redacted>}})");
}

// The replies that carry an account's subscription token, as each panel
// kind sends them: the logged head shows none of it.
TEST(ReplyReaders, BodyPreviewOfEachPanelKindsReplyShowsNoToken) {
  struct Row {
    std::string panel;
    std::string reply;
    std::string preview;
  };
  // Also masked: passwd, ssrSubToken, subToken and the segment after /s/ or /link/; counters such
  // as u and d stay visible.
  const std::vector<Row> rows = {
      {"V2Board getSubscribe",
       R"({"data":{"plan_id":1,"token":"V2tok0123456789ab","u":0,"d":1024,)"
       R"("uuid":"123e4567-e89b-12d3-a456-426614174000","plan":{"id":1,"name":"Pro"},)"
       R"("subscribe_url":"https:\/\/p.example\/s\/V2tok0123456789ab"}})",
       R"(head={"data":{"d":1024,"plan":{"id":1,"name":"Pro"},"plan_id":1,)"
       R"("subscribe_url":"https://p.example/s/<redacted>","token": <redacted>,"u":0,)"
       R"("uuid": <redacted>}})"},
      {"SSPanel getuserinfo",
       R"({"ret":1,"info":{"user":{"id":5,"passwd":"SSpw","ssrSubToken":"SSRtok0123"},)"
       R"("ssrSubToken":"SSRtok0123","subInfo":{"subToken":"SUBtok0123",)"
       R"("clash":"https:\/\/p.example\/link\/SUBtok0123?clash=1","sub_url":"\/s\/SUBtok0123456789"}}})",
       R"(head={"info":{"ssrSubToken": <redacted>,"subInfo":{)"
       R"("clash":"https://p.example/link/<redacted>?clash=1","subToken": <redacted>,)"
       R"("sub_url":"/s/<redacted>"},"user":{"id":5,"passwd": <redacted>,)"
       R"("ssrSubToken": <redacted>}},"ret":1})"},
      {"PPanel user subscribe",
       R"({"code":200,"data":{"list":[{"id":3,"subscribe":{"id":1,"name":"Pro"},)"
       R"("token":"PPtok0123","traffic":1000,"upload":0}],"total":1}})",
       R"(head={"code":200,"data":{"list":[{"id":3,"subscribe":{"id":1,"name":"Pro"},)"
       R"("token": <redacted>,"traffic":1000,"upload":0}],"total":1}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.panel);
    const std::string preview = body_preview(*json::parse(row.reply));
    EXPECT_EQ(preview, row.preview);
    // Raw fragments are searched for too, so a partly masked token still fails.
    for (std::string_view secret : {"tok0", "SSpw", "123e4567"}) {
      EXPECT_EQ(preview.find(secret), std::string::npos) << secret;
    }
  }
}

// Multi-byte text before a subscription URL that the preview cuts: the
// start of its token stays masked.
TEST(ReplyReaders, BodyPreviewMasksATokenItCutsAfterWideText) {
  std::string wide;
  for (int i = 0; i < 94; ++i) wide += "套";  // 282 bytes, 94 characters
  // The body is 150 characters but 338 bytes, each of the 94 wide characters taking three; the
  // expected preview keeps the whole text with the token masked.
  const json::Value reply = {{"a", wide}, {"b", "https://p.example/s/V2tok0123456789abcdef"}};
  EXPECT_EQ(body_preview(reply),
            R"(head={"a":")" + wide + R"(","b":"https://p.example/s/<redacted>"})");
}

// Besides the error, the default logs one WARN line naming the method.
TEST(NotSupportedDefault, NamesTheMethod) {
  LogCapture log;
  EXPECT_EQ(not_supported_default("fetch_server_rates"),
            PanelError::not_supported("fetch_server_rates"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN proxy_panel::client: [panel] 默认实现命中 → NotSupported "
                             "(该面板未覆盖此方法) method=fetch_server_rates"});
}

}  // namespace
}  // namespace quelt::panel
