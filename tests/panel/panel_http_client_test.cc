/*
 * Exercises PanelHttpClient, the request core used by panel backends, against a local HttpServer
 * whose recorded requests are inspected header by header. The fixture builds a client per test
 * over a fresh proxy-less transport and resets the process-wide UI locale afterwards, since locale
 * headers are read from that global state on every request. Cases cover header order per request
 * kind, locale mapping, middleware path encryption and its logging, redirect handling, raw form
 * posts, the transport cache keyed by proxy and token, proxy normalisation and the localized-text
 * helpers.
 */
#include "panel/panel_http_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/path_crypto.h"
#include "panel/panel_fakes.h"
#include "panel/ui_locale.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt::panel {
namespace {

using quelt::testing::Answer;
using quelt::testing::HttpServer;
using quelt::testing::LogCapture;
using quelt::testing::RecordedRequest;
using Headers = std::vector<http::HttpHeader>;

// The headers a request core sets, in the order received; the transport's
// own (Host, Content-Length) are left out.
Headers panel_headers(const RecordedRequest& request) {
  Headers out;
  for (const auto& header : request.headers) {
    // Host and Content-Length are added by the transport, so dropping them leaves only what the
    // request core chose, in wire order.
    if (header.name == "Host" || header.name == "Content-Length") continue;
    out.push_back(header);
  }
  return out;
}

// Clears the process-wide UI locale when the test ends.
struct LocaleReset {
  // The locale is global, so without this a test that sets one would leak language headers into
  // later tests.
  ~LocaleReset() { set_ui_locale(""); }
};

class PanelHttpClientTest : public ::testing::Test {
 protected:
  // Each call builds a new client over its own transport with no proxy; the prefix is prepended to
  // every request path.
  PanelHttpClient client(std::string_view prefix = "/api/v1") const {
    return PanelHttpClient(*build_http_client(std::nullopt), server_.url(""), prefix);
  }

  HttpServer server_;
  // As a member it resets the locale whenever a test's fixture is destroyed, whether the test
  // passed or failed.
  LocaleReset locale_reset_;
};

TEST_F(PanelHttpClientTest, SetsHeadersInTheFixedOrder) {
  server_.answer("GET", "/api/v1/g", Answer::text(200, "{}"));
  server_.answer("GET", "/api/v1/c", Answer::text(200, "{}"));
  server_.answer("POST", "/api/v1/f", Answer::text(200, "{}"));
  server_.answer("POST", "/api/v1/j", Answer::text(200, "{}"));
  set_ui_locale("ja");
  PanelHttpClient c = client();
  // Surrounding spaces are trimmed, so the header carries Agent/2.
  c.set_user_agent("  Agent/2 ");
  // An empty key and path leave encryption off, so paths go out unchanged.
  c.set_middleware("", "");
  // The token is sent verbatim as Authorization, with no scheme added.
  c.inject_token("tok");
  const HeaderList extra = {{"X-Extra", "1"}};
  ASSERT_TRUE(c.get("/g", extra, false));
  ASSERT_TRUE(c.get_with_cookie("/c", "uid=7", extra, false));
  // Values with a space, @ and & exercise the form encoding checked below.
  ASSERT_TRUE(c.post_form("/f", {{"email", "a b@c"}, {"passwd", "p&q"}}));
  // Keys are given b then a to show the body is serialised with sorted keys.
  ASSERT_TRUE(c.post_json("/j", json::Value{{"b", 1}, {"a", "x"}}));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  // ja maps to ja-JP and is sent twice, as content-language and as Accept-Language, always right
  // after User-Agent.
  const Headers locale = {{"content-language", "ja-JP"}, {"Accept-Language", "ja-JP"}};
  auto join = [](std::vector<Headers> parts) {
    Headers out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  EXPECT_EQ(panel_headers(requests[0]), join({{{"Accept", "*/*"}, {"User-Agent", "Agent/2"}},
                                              locale,
                                              {{"Authorization", "tok"}, {"X-Extra", "1"}}}));
  // A cookie request leads with the Cookie, asks for JSON and carries no Authorization even though
  // a token is injected.
  EXPECT_EQ(panel_headers(requests[1]),
            join({{{"Cookie", "uid=7"}, {"Accept", "application/json"}, {"User-Agent", "Agent/2"}},
                  locale,
                  {{"X-Extra", "1"}}}));
  // A form post puts Content-Type first and asks for JSON.
  EXPECT_EQ(panel_headers(requests[2]),
            join({{{"Content-Type", "application/x-www-form-urlencoded"},
                   {"Accept", "application/json"},
                   {"User-Agent", "Agent/2"}},
                  locale,
                  {{"Authorization", "tok"}}}));
  // A space becomes +, @ becomes %40 and & becomes %26.
  EXPECT_EQ(requests[2].body, "email=a+b%40c&passwd=p%26q");
  EXPECT_EQ(
      panel_headers(requests[3]),
      join({{{"Accept", "*/*"}, {"Content-Type", "application/json"}, {"User-Agent", "Agent/2"}},
            locale,
            {{"Authorization", "tok"}}}));
  EXPECT_EQ(requests[3].body, R"({"a":"x","b":1})");
}

TEST_F(PanelHttpClientTest, MapsTheUiLocale) {
  struct Row {
    std::string given;
    std::optional<std::string> tag;
  };
  // Underscores become hyphens, surrounding spaces are trimmed and zh_Hant maps to zh-TW; matching
  // is case-sensitive, so EN is rejected, and unsupported or empty names give no tag.
  const Row rows[] = {
      {"zh", "zh-CN"},      {"zh_CN", "zh-CN"}, {" zh_TW ", "zh-TW"}, {"zh_Hant", "zh-TW"},
      {"en", "en-US"},      {"ja", "ja-JP"},    {"ko", "ko-KR"},      {"vi", "vi-VN"},
      {"ru", "ru-RU"},      {"fa", "fa-IR"},    {"ar", "ar-SA"},      {"EN", std::nullopt},
      {"de", std::nullopt}, {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    set_ui_locale(row.given);
    EXPECT_EQ(current_ui_locale(), row.tag);
  }
}

TEST_F(PanelHttpClientTest, LocaleHeadersFollowTheCurrentLocale) {
  server_.answer("GET", "/api/v1/x", Answer::text(200, "{}"));
  PanelHttpClient c = client();
  // No locale is set yet, so the first request carries no language headers.
  ASSERT_TRUE(c.get("/x", {}, false));
  set_ui_locale("ja");
  ASSERT_TRUE(c.get("/x", {}, false));
  // An unknown locale clears the tag and drops the headers again; the headers follow the locale at
  // send time, not at client construction.
  set_ui_locale("xx");
  ASSERT_TRUE(c.get("/x", {}, false));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Accept-Language"), std::nullopt);
  EXPECT_EQ(requests[0].header("content-language"), std::nullopt);
  EXPECT_EQ(requests[1].header("Accept-Language"), "ja-JP");
  EXPECT_EQ(requests[1].header("content-language"), "ja-JP");
  EXPECT_EQ(requests[2].header("Accept-Language"), std::nullopt);
}

TEST_F(PanelHttpClientTest, EncryptsThePathBehindTheMiddleware) {
  const std::string key = "0123456789abcdef";
  PanelHttpClient c = client();
  // A 16-byte key with a non-empty path turns encryption on and generates an IV.
  c.set_middleware(key, "/ez");
  ASSERT_TRUE(c.middleware_iv());
  const std::string iv = *c.middleware_iv();
  EXPECT_EQ(iv.size(), 16u);
  // The IV is 16 lowercase hex characters.
  EXPECT_EQ(iv.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The expected path is built from the unprefixed path, and the request URL below is the base
  // plus exactly this output, with no /api/v1.
  auto encrypted = encrypt_path("/user/info", key, iv, "/ez");
  ASSERT_TRUE(encrypted);
  server_.answer("GET", *encrypted, Answer::text(200, R"({"data":1})"));

  EXPECT_EQ(c.request_url("/user/info"), server_.url(*encrypted));
  ASSERT_TRUE(c.get("/user/info", {}, false));
  // Both requests carry the same IV, so it is fixed at set_middleware rather than drawn per
  // request.
  ASSERT_TRUE(c.get("/user/info", {}, false));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, *encrypted);
  EXPECT_EQ(requests[0].header("X-IV"), iv);
  EXPECT_EQ(requests[1].header("X-IV"), iv);
}

TEST_F(PanelHttpClientTest, RefusesAMiddlewareKeyOfAnotherLength) {
  LogCapture log;
  PanelHttpClient c = client();
  // A 20-byte key fits none of the accepted 16, 24 or 32 byte lengths, so encryption stays off and
  // the plain prefixed URL is used.
  c.set_middleware(std::string(20, 'k'), "/ez");
  EXPECT_FALSE(c.encryption_on());
  EXPECT_EQ(c.request_url("/x"), server_.url("/api/v1/x"));
  // Exactly two lines: a warning for the bad length and a debug note with the key and path
  // lengths, 20 and 3 for /ez.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARN proxy_panel::client: [PanelHttpClient] ⚠️ 中间件 key 长度 20 "
                "非法（须 16/24/32），本次不启用加密",
                "DEBUG proxy_panel::client: [PanelHttpClient] 中间件加密未启用 (key_len=20 "
                "path_len=3 条件未满足 key>=16 && path 非空)"}));

  log.clear();
  // Clearing the middleware with an empty key and path logs nothing.
  c.set_middleware("", "");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PanelHttpClientTest, NeverLogsKeyOrTokenMaterial) {
  LogCapture log;
  PanelHttpClient c = client();
  c.set_middleware("SECRETKEY0123456", "/ez");
  c.inject_token("Bearer-SECRET-TOKEN");
  // No line may contain SECRET, which appears in both the key and the token.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
  // The injection line gives only base URL, prefix and token length: Bearer-SECRET-TOKEN is 19
  // characters.
  EXPECT_TRUE(
      log.contains("[panel] 🔐 注入 token base_url=" + server_.url("") + " prefix=/api/v1 len=19"));
}

TEST_F(PanelHttpClientTest, FollowsAtMostFourSameSiteRedirects) {
  // Builds a chain where each route r0 to r5 redirects to the next.
  for (int i = 0; i < 6; ++i) {
    server_.answer("GET", "/api/v1/r" + std::to_string(i),
                   Answer::redirect("/api/v1/r" + std::to_string(i + 1)));
  }
  auto result = client().get("/r0", {}, true);
  EXPECT_EQ(result, PanelResult<json::Value>(
                        std::unexpected(PanelError::network(FailureKind::redirect(302)))));
  // r0 plus four followed redirects makes five requests; the fifth answer's redirect is not
  // followed and surfaces as a 302 redirect failure.
  EXPECT_EQ(server_.requests().size(), 5u);
}

TEST_F(PanelHttpClientTest, FollowsARedirectToTheAnswer) {
  // The relative location b resolves against /api/v1/a to /api/v1/b.
  server_.answer("GET", "/api/v1/a", Answer::redirect("b"));
  server_.answer("GET", "/api/v1/b", Answer::text(200, R"({"ok":true})"));
  auto result = client().get("/a", {}, true);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], true);
}

TEST_F(PanelHttpClientTest, LeavesOtherRedirectsToTheClassifier) {
  struct Row {
    std::string name;
    std::string location;
    bool follow;
    PanelError expected;
  };
  const std::string other_host = "http://localhost:" + std::to_string(server_.port()) + "/api/v1/b";
  // Each row's redirect is not followed: without follow it is an api error, a login page reads as
  // failed authentication, another origin as a 302 redirect failure, and the same path with only a
  // fragment added as a redirect loop.
  const Row rows[] = {
      {"not asked to follow", "/api/v1/b", false, PanelError::api("")},
      {"login page", "/auth/login", true, PanelError::auth_failed("")},
      {"other host", other_host, true, PanelError::network(FailureKind::redirect(302))},
      {"back to itself", "/api/v1/a#again", true,
       PanelError::network(FailureKind::of(FailureKind::Kind::RedirectLoop))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServer server;
    server.answer("GET", "/api/v1/a", Answer::redirect(row.location));
    server.answer("GET", "/api/v1/b", Answer::text(200, "{}"));
    PanelHttpClient c(*build_http_client(std::nullopt), server.url(""), "/api/v1");
    EXPECT_EQ(c.get("/a", {}, row.follow), PanelResult<json::Value>(std::unexpected(row.expected)));
    // Every row stops after the first request.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(PanelHttpClientTest, PostFormRawReturnsRepliesUnjudged) {
  server_.answer("POST", "/ok", Answer::text(200, "not json"));
  server_.answer("POST", "/denied", Answer::text(401, R"({"ret":0})"));
  server_.answer("POST", "/auth/do", Answer::redirect("/auth/login"));
  server_.answer("POST", "/auth/login", Answer::redirect("/auth/login"));
  // An empty prefix sends these paths exactly as given.
  PanelHttpClient c = client("");
  // A 200 body that is not JSON comes back raw together with its status.
  auto ok = c.post_form_raw("/ok", {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "not json");
  // A 401 is still returned as a reply, not turned into an error.
  auto denied = c.post_form_raw("/denied", {});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  // A redirect to the login page becomes auth_failed.
  EXPECT_EQ(c.post_form_raw("/auth/do", {}).error(), PanelError::auth_failed(""));
  // The login page redirecting to itself yields an empty api error instead.
  EXPECT_EQ(c.post_form_raw("/auth/login", {}).error(), PanelError::api(""));
}

TEST_F(PanelHttpClientTest, DefaultsAndEdges) {
  server_.answer("GET", "/api/v1/x", Answer::text(200, "{}"));
  PanelHttpClient c = client();
  // A blank agent trims to empty, and the request then falls back to the default App/0.0.0.
  c.set_user_agent("   ");
  EXPECT_EQ(c.user_agent(), "");
  ASSERT_TRUE(c.get("/x", {}, false));
  EXPECT_EQ(server_.requests().at(0).header("User-Agent"), "App/0.0.0");

  // Trailing slashes are stripped from the base URL; one made only of slashes becomes empty.
  EXPECT_EQ(PanelHttpClient(nullptr, "http://h///", "").base_url(), "http://h");
  EXPECT_EQ(PanelHttpClient(nullptr, "///", "").base_url(), "");
  const PanelError other = PanelError::network(FailureKind::of(FailureKind::Kind::Other));
  // With no transport every request fails as an Other network error without reaching the server.
  EXPECT_EQ(PanelHttpClient(nullptr, server_.url(""), "").get("/x", {}, true).error(), other);
  EXPECT_EQ(PanelHttpClient(nullptr, server_.url(""), "").post_json("/x", {}).error(), other);
  // A header the wire cannot carry fails like a transport failure.
  EXPECT_EQ(c.get("/x", {{"Bad Name", "v"}}, false).error(), other);
  // Only the first successful GET reached the server; the bad header failed before sending.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST(SharedHttpClient, SharesOneClientPerProxyAndToken) {
  HttpServer a;
  HttpServer b;
  Answer set_cookie = Answer::text(200, "{}");
  set_cookie.headers = {{"Set-Cookie", "PHPSESSID=s1; Path=/"}};
  a.answer("GET", "/x", set_cookie);
  b.answer("GET", "/y", Answer::text(200, "{}"));
  HttpClientCache cache;
  // The cache key is proxy plus token, not base URL: the first two share a transport, while the
  // third, with another token, gets its own.
  PanelHttpClient first = shared_http_client(a.url(""), "", std::nullopt, "token-1", cache);
  PanelHttpClient second = shared_http_client(b.url(""), "", std::nullopt, "token-1", cache);
  PanelHttpClient third = shared_http_client(b.url(""), "", std::nullopt, "token-2", cache);
  EXPECT_EQ(first.http_client(), second.http_client());
  EXPECT_NE(first.http_client(), third.http_client());
  // A shared client does not inject the token it was keyed by.
  EXPECT_EQ(first.token(), std::nullopt);
  ASSERT_TRUE(first.get("/x", {}, false));
  ASSERT_TRUE(second.get("/y", {}, false));
  // Cookies do not tell ports apart: the second server sees the first's.
  EXPECT_EQ(b.requests().at(0).header("Cookie"), "PHPSESSID=s1");
}

TEST(SharedHttpClient, EmptiesTheCacheWhenFull) {
  HttpClientCache cache;
  std::vector<SharedTransport> clients;
  // Eight distinct tokens fill the cache.
  for (int i = 0; i < 8; ++i) clients.push_back(cache.get(std::nullopt, "t" + std::to_string(i)));
  EXPECT_EQ(cache.size(), 8u);
  // A hit on an existing key evicts nothing, even when full.
  EXPECT_EQ(cache.get(std::nullopt, "t0"), clients[0]);
  // A new key on a full cache empties it before storing, leaving one entry; the second call is
  // then a hit.
  EXPECT_EQ(cache.get("127.0.0.1:9", "t0"), cache.get("127.0.0.1:9", "t0"));
  EXPECT_EQ(cache.size(), 1u);
  // t0 was dropped, so a new transport is built and the size grows to two.
  EXPECT_NE(cache.get(std::nullopt, "t0"), clients[0]);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(BuildHttpClient, DropsAnUnusableProxy) {
  EXPECT_EQ((*build_http_client("socks6://h:1"))->proxy(), std::nullopt);
  EXPECT_EQ((*build_http_client("h:8080"))->proxy(), "http://h:8080");
  EXPECT_EQ((*build_http_client("socks5h://h"))->proxy(), "socks5h://h:1080");
  EXPECT_EQ((*build_http_client(std::nullopt))->proxy(), std::nullopt);
}

TEST(LocalizedTexts, FilterAndLookup) {
  const std::map<std::string, std::string> texts = {
      {"zh_CN", "中文"}, {"en", "  "}, {"EN", "x"}, {"ja", " 日本 "}, {"de", "Deutsch"}};
  // A kept entry needs a supported locale key, matched case-sensitively, and a non-blank value;
  // values are not trimmed.
  EXPECT_EQ(filter_supported_locales(texts),
            (std::map<std::string, std::string>{{"zh_CN", "中文"}, {"ja", " 日本 "}}));
  EXPECT_EQ(lookup_non_empty(texts, "ja"), " 日本 ");
  // A blank value counts as missing, the same as an absent key.
  EXPECT_EQ(lookup_non_empty(texts, "en"), std::nullopt);
  EXPECT_EQ(lookup_non_empty(texts, "fr"), std::nullopt);
}

}  // namespace
}  // namespace quelt::panel
