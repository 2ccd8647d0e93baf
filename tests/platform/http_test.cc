/*
 * Tests the buffered send of the HTTP client against local test servers, proxies, a TLS server and
 * raw listeners. The tests cover proxy choice, redirect rules, header and cookie handling, size
 * caps, cancellation, error kinds and messages, and status text. Most tests register answers on
 * the fixture's HttpServer, send with the fixture's client, and then check both the result and
 * what the server recorded. The helpers last_request and origin read that record and build the
 * scheme-host-port prefix that error messages must begin with. Table rows run in loops under
 * SCOPED_TRACE, so a failure names its row.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "support/dead_port.h"
#include "support/env_guard.h"
#include "support/http_proxy.h"
#include "support/http_server.h"
#include "support/socket_io.h"
#include "support/tls_server.h"

namespace quelt::http {
namespace {

using namespace std::chrono_literals;
using quelt::testing::Answer;
using quelt::testing::DeadPort;
using quelt::testing::EnvGuard;
using quelt::testing::HttpProxy;
using quelt::testing::HttpServer;
using quelt::testing::RecordedRequest;

// Scans newest first, so when several rows request the same path, this returns the current row's
// request. If nothing matches, it records a non-fatal failure and returns an empty request, so the
// caller's checks still run.
RecordedRequest last_request(const HttpServer& server, std::string_view path) {
  const std::vector<RecordedRequest> all = server.requests();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->path == path) return *it;
  }
  ADD_FAILURE() << "no request for " << path;
  return {};
}

std::string origin(const HttpServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Builds a plain request to the fixture server; tests then change the method, body, headers,
  // policy or limits.
  HttpRequest get(std::string_view path) const {
    HttpRequest request;
    request.url = server_.url(path);
    return request;
  }

  HttpServer server_;
  HttpClient client_;
};

TEST_F(HttpClientTest, IgnoresProxiesFromTheEnvironment) {
  server_.answer("GET", "/direct", Answer::text(200, "direct"));
  // Every proxy variable, in both lower and upper case, points at a port the tests treat as
  // unreachable. If the client used any environment proxy, the send would fail.
  const DeadPort dead_port;
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port.port());
  EnvGuard guards[] = {{"http_proxy", dead},  {"HTTP_PROXY", dead}, {"https_proxy", dead},
                       {"HTTPS_PROXY", dead}, {"all_proxy", dead},  {"ALL_PROXY", dead}};

  auto response = client_.send(get("/direct"));

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "direct");
}

TEST_F(HttpClientTest, ExplicitProxyCarriesTheRequestDespiteNoProxy) {
  server_.answer("GET", "/via", Answer::text(200, "proxied"));
  // "*" in no_proxy would exclude every host from proxying, yet the explicit request.proxy must
  // still be used.
  EnvGuard no_proxy("no_proxy", "*");
  EnvGuard no_proxy_upper("NO_PROXY", "*");
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  struct Row {
    bool tunnel;
    std::string line;
  };
  // Forwarding sends the absolute URL in the request line, while tunnelling sends CONNECT with
  // host:port. Each row expects exactly one such line at the proxy.
  const Row rows[] = {
      {false, "GET http://" + host + "/via HTTP/1.1"},
      {true, "CONNECT " + host + " HTTP/1.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    // A fresh proxy per row means request_lines holds only this row's line.
    HttpProxy proxy;
    HttpRequest request = get("/via");
    request.proxy = proxy.url();
    request.proxy_tunnel = row.tunnel;

    auto response = client_.send(request);

    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "proxied");
    EXPECT_EQ(proxy.request_lines(), std::vector<std::string>{row.line});
  }
}

TEST_F(HttpClientTest, UnreachableProxyIsAProxyFailure) {
  HttpRequest request = get("/");
  const DeadPort dead;
  // The proxy address has no scheme and sits on a dead port. The failure must be reported as
  // ProxyFailed, and the origin server must receive nothing.
  request.proxy = "127.0.0.1:" + std::to_string(dead.port());

  auto response = client_.send(request);

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpError::Kind::ProxyFailed);
  EXPECT_TRUE(server_.requests().empty());
}

TEST(NormalizeProxyUrl, CompletesSchemeAndPortAndRefusesOthers) {
  struct Row {
    const char* input;
    const char* expected;  // nullptr: refused with `kind`
    HttpError::Kind kind = HttpError::Kind::Other;
  };
  // A missing scheme becomes http. A missing port takes the scheme's default: 80 for http, 443 for
  // https, 1080 for the socks schemes. The scheme is lowercased, a trailing slash is dropped, and
  // percent-encoded userinfo is kept. The ftp row is refused as unsupported; the empty host and
  // port 99999 are refused as invalid.
  const Row rows[] = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"proxy.example", "http://proxy.example:80"},
      {"https://proxy.example", "https://proxy.example:443"},
      {"socks5://127.0.0.1", "socks5://127.0.0.1:1080"},
      {"SOCKS5H://h:9", "socks5h://h:9"},
      {"socks4a://h", "socks4a://h:1080"},
      {"http://user:pa%40ss@h:3128/", "http://user:pa%40ss@h:3128"},
      {"ftp://user:secretpw@h:21", nullptr, HttpError::Kind::UnsupportedProtocol},
      {"http://:8080", nullptr, HttpError::Kind::InvalidUrl},
      {"http://h:99999", nullptr, HttpError::Kind::InvalidUrl},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto normalized = normalize_proxy_url(row.input);
    if (row.expected != nullptr) {
      ASSERT_TRUE(normalized) << normalized.error().message;
      EXPECT_EQ(*normalized, row.expected);
    } else {
      ASSERT_FALSE(normalized);
      EXPECT_EQ(normalized.error().kind, row.kind);
      // A refusal must not echo credentials. The ftp row's password is the case this really tests.
      EXPECT_EQ(normalized.error().message.find("secretpw"), std::string::npos);
    }
  }
}

TEST_F(HttpClientTest, FollowsRedirectsUpToThePolicyLimit) {
  // /hop/3 -> /hop/2 -> /hop/1 -> /end: three redirects.
  server_.answer("GET", "/hop/3", Answer::redirect("/hop/2"));
  // Absolute and relative Location values are mixed, with statuses 302, 301 and 307. The client
  // resolves each against the URL it last fetched.
  server_.answer("GET", "/hop/2", Answer::redirect(server_.url("/hop/1"), 301));
  server_.answer("GET", "/hop/1", Answer::redirect("/end", 307));
  server_.answer("GET", "/end", Answer::text(200, "arrived"));

  HttpRequest request = get("/hop/3");
  request.redirects = RedirectPolicy::follow(3);
  auto followed = client_.send(request);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  // Three hops were followed, and final_url is the last URL fetched, not the one asked for.
  EXPECT_EQ(followed->redirect_count, 3u);
  EXPECT_EQ(followed->final_url, server_.url("/end"));

  // With a limit of 2, the third redirect exceeds the policy, and the send fails instead of
  // returning the 307 answer.
  request.redirects = RedirectPolicy::follow(2);
  auto too_many = client_.send(request);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, HttpError::Kind::TooManyRedirects);
}

// Keys and tokens a caller sends belong to the origin it asked; a redirect
// elsewhere must not hand them on. Within the origin they follow.
TEST_F(HttpClientTest, CallerHeadersStayBehindOnARedirectToAnotherOrigin) {
  // Each header must reach /start unchanged. On a cross-origin hop, each must be absent at the
  // landing, including User-Agent and the custom names, so the rule covers every caller header and
  // not a list of sensitive names.
  const std::vector<HttpHeader> caller = {{"X-Api-Key", "k1"},
                                          {"token", "t1"},
                                          {"Authorization", "Bearer b1"},
                                          {"Cookie", "c=1"},
                                          {"User-Agent", "agent/1"}};
  HttpServer other_host("127.0.0.2");
  HttpServer other_port;
  struct Row {
    const char* name;
    HttpServer& target;
    std::string location;
    bool keeps_headers;
  };
  const Row rows[] = {
      {"another host", other_host, other_host.url("/landing"), false},
      {"another port", other_port, other_port.url("/landing"), false},
      {"the same origin", server_, "/landing", true},
      // Gone once, the headers stay gone, even back at the first origin.
      {"away and back", server_, other_host.url("/back"), false},
  };
  // For the "away and back" row, /back sends the client on to server_'s /landing, so that row
  // makes two hops.
  other_host.answer("GET", "/back", Answer::redirect(server_.url("/landing")));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row re-registers /landing and /start, so /start on server_ points at this row's
    // location.
    row.target.answer("GET", "/landing", Answer::text(200, "landed"));
    server_.answer("GET", "/start", Answer::redirect(row.location, 302));
    HttpRequest request = get("/start");
    request.headers = caller;

    auto response = client_.send(request);

    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "landed");
    EXPECT_EQ(response->final_url, row.target.url("/landing"));
    // last_request picks this row's requests, because every row hits the same paths.
    const RecordedRequest first = last_request(server_, "/start");
    const RecordedRequest landing = last_request(row.target, "/landing");
    for (const HttpHeader& header : caller) {
      SCOPED_TRACE(header.name);
      EXPECT_EQ(first.header(header.name), header.value);
      if (row.keeps_headers) {
        EXPECT_EQ(landing.header(header.name), header.value);
      } else {
        EXPECT_EQ(landing.header(header.name), std::nullopt);
      }
    }
  }
}

// A login form answered by 307 or 308 goes to no origin but the one it was
// posted to; within that origin the redirect still carries it.
TEST_F(HttpClientTest, ABodyIsNeverRedirectedToAnotherOrigin) {
  const std::string form = "email=u%40h.example&password=SEKRIT";
  HttpServer other_host("127.0.0.2");
  HttpServer other_port;
  struct Row {
    const char* name;
    HttpServer& target;
    std::string location;
    int status;
    bool followed;
  };
  const Row rows[] = {
      {"307 to another host", other_host, other_host.url("/login"), 307, false},
      {"308 to another port", other_port, other_port.url("/login"), 308, false},
      {"307 within the origin", server_, "/login", 307, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.target.answer("POST", "/login", Answer::text(200, "welcome"));
    // A 307 or 308 keeps the method and body. Instead of dropping the body, the client must refuse
    // the hop when it changes origin.
    server_.answer("POST", "/start", Answer::redirect(row.location, row.status));
    HttpRequest request = get("/start");
    request.method = "POST";
    request.body = form;

    auto response = client_.send(request);

    if (row.followed) {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(response->body, "welcome");
      EXPECT_EQ(last_request(server_, "/login").body, form);
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpError::Kind::RedirectRefused);
    // The message names the origin the form was posted to, not the redirect target.
    EXPECT_EQ(response.error().message,
              "request to " + origin(server_) +
                  " failed: redirect of the request body to another origin refused");
    // The target is never contacted: the refusal comes before any connection to the new origin.
    EXPECT_TRUE(row.target.requests().empty());
  }
}

TEST_F(HttpClientTest, NeverFollowsARedirectFromHttpsToHttp) {
  server_.answer("POST", "/login", Answer::text(200, "welcome"));
  // The TLS server answers with a 307 to the plain-http server, asking for the POST body to be
  // resent over http.
  testing::TlsServer secure(Answer::redirect(server_.url("/login"), 307));
  HttpRequest request;
  request.method = "POST";
  request.url = secure.url("/login");
  request.body = "email=u%40h.example&password=SEKRIT";
  request.insecure = true;  // the test server's certificate is a throwaway

  auto response = client_.send(request);

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpError::Kind::RedirectRefused);
  EXPECT_EQ(response.error().message,
            "request to " + secure.url("") + " failed: redirect from https to http refused");
  // Exactly one request reached the TLS server and none reached the plain server, so the downgrade
  // stops the exchange.
  EXPECT_EQ(secure.request_count(), 1u);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, ManualRedirectsReturnTheRedirectAnswer) {
  server_.answer("GET", "/moved", Answer::redirect("/elsewhere?x=1", 302));
  HttpRequest request = get("/moved");
  // Under the manual policy, the 3xx answer is returned as it came and nothing more is fetched.
  request.redirects = RedirectPolicy::manual();

  auto response = client_.send(request);

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 302);
  // Lookup is case-insensitive, and the Location value stays relative, as sent.
  EXPECT_EQ(response->header("location"), "/elsewhere?x=1");
  EXPECT_EQ(response->redirect_count, 0u);
  EXPECT_EQ(response->final_url, server_.url("/moved"));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(HttpClientTest, RefusesProtocolsOtherThanHttpAndHttps) {
  // A redirect from http to file: must be refused with the same kind as a file: URL given
  // directly.
  server_.answer("GET", "/to-file", Answer::redirect("file:///etc/passwd"));
  struct Row {
    std::string url;
    std::string message;
  };
  const Row rows[] = {
      {"file:///etc/passwd", "request to file:// failed: unsupported protocol \"file\""},
      {"ftp://127.0.0.1/x", "request to ftp://127.0.0.1 failed: unsupported protocol \"ftp\""},
      {server_.url("/to-file"), ""},  // refused by the redirect check
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    HttpRequest request;
    request.url = row.url;
    auto response = client_.send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpError::Kind::UnsupportedProtocol);
    if (!row.message.empty()) {
      EXPECT_EQ(response.error().message, row.message);
    }
  }
}

TEST_F(HttpClientTest, InvalidUrlIsRefusedBeforeSending) {
  // Free text, a missing scheme, and port 70000, which is above 65535, are all refused as
  // InvalidUrl.
  for (const char* url : {"not a url", "127.0.0.1/no-scheme", "http://h:70000/"}) {
    SCOPED_TRACE(url);
    HttpRequest request;
    request.url = url;
    auto response = client_.send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpError::Kind::InvalidUrl);
  }
}

TEST_F(HttpClientTest, CookiesStayWithTheClientThatReceivedThem) {
  Answer set_cookie = Answer::text(200, "set");
  // Two Set-Cookie lines, one with a Path attribute and one without.
  set_cookie.headers = {{"Set-Cookie", "session=abc; Path=/"}, {"Set-Cookie", "theme=dark"}};
  server_.answer("GET", "/login", set_cookie);
  server_.answer("GET", "/me", Answer::text(200, "me"));
  // A second client, to show that each client keeps its own cookie store.
  HttpClient other;

  ASSERT_TRUE(client_.send(get("/login")));
  ASSERT_TRUE(client_.send(get("/me")));
  ASSERT_TRUE(other.send(get("/me")));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // requests[0] is /login, sent without cookies. The next request sends both stored cookies in one
  // line, joined by "; " in the order they were received.
  EXPECT_EQ(requests[1].header("Cookie"), "session=abc; theme=dark");
  EXPECT_EQ(requests[2].header("Cookie"), std::nullopt);
  // Cookies are compared as name, value, domain and path. Both end with path "/", whether Path was
  // given or not.
  EXPECT_EQ(client_.cookies(), (std::vector<Cookie>{{"session", "abc", "127.0.0.1", "/"},
                                                    {"theme", "dark", "127.0.0.1", "/"}}));
  EXPECT_TRUE(other.cookies().empty());

  client_.clear_cookies();
  EXPECT_TRUE(client_.cookies().empty());
  ASSERT_TRUE(client_.send(get("/me")));
  // After clear_cookies, the next request carries no Cookie header.
  EXPECT_EQ(server_.requests().back().header("Cookie"), std::nullopt);
}

TEST_F(HttpClientTest, CallerCookieHeaderReplacesTheStore) {
  Answer set_cookie = Answer::text(200, "set");
  set_cookie.headers = {{"Set-Cookie", "session=abc"}};
  server_.answer("GET", "/login", set_cookie);
  server_.answer("GET", "/me", Answer::text(200, "me"));
  ASSERT_TRUE(client_.send(get("/login")));

  HttpRequest request = get("/me");
  request.headers = {{"Cookie", "PHPSESSID=given"}};
  ASSERT_TRUE(client_.send(request));

  auto sent = server_.requests().back();
  std::vector<std::string> cookie_lines;
  // Every Cookie line is collected, so a stored cookie sent as an extra header line would show up
  // here.
  for (const auto& header : sent.headers) {
    if (header.name == "Cookie") cookie_lines.push_back(header.value);
  }
  // Only the caller's value is sent: the stored session=abc is neither merged nor added.
  EXPECT_EQ(cookie_lines, std::vector<std::string>{"PHPSESSID=given"});
}

TEST_F(HttpClientTest, KeepsEveryResponseHeaderInOrderWithDuplicates) {
  Answer raw;
  // A raw answer fixes the exact order, name case, duplicates and padding of the headers.
  raw.raw =
      "HTTP/1.1 200 OK\r\n"
      "X-Zeta: 1\r\n"
      "Set-Cookie: a=1\r\n"
      "x-alpha:   padded  \r\n"
      "Set-Cookie: b=2\r\n"
      "Content-Length: 2\r\n"
      "\r\n"
      "ok";
  server_.answer("GET", "/headers", raw);

  auto response = client_.send(get("/headers"));

  ASSERT_TRUE(response) << response.error().message;
  // Headers keep their arrival order, original name case and duplicates. Only the whitespace
  // around a value is trimmed: "   padded  " becomes "padded".
  EXPECT_EQ(response->headers, (std::vector<HttpHeader>{{"X-Zeta", "1"},
                                                        {"Set-Cookie", "a=1"},
                                                        {"x-alpha", "padded"},
                                                        {"Set-Cookie", "b=2"},
                                                        {"Content-Length", "2"}}));
  EXPECT_EQ(response->body, "ok");
  // header() matches names case-insensitively and returns nullopt when the name is absent.
  // header_values returns every value for a name, in order.
  EXPECT_EQ(response->header("X-ALPHA"), "padded");
  EXPECT_EQ(response->header("missing"), std::nullopt);
  EXPECT_EQ(response->header_values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

TEST_F(HttpClientTest, SendsExactlyTheGivenHeadersInOrder) {
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  struct Row {
    std::string method;
    std::string body;
    std::vector<HttpHeader> headers;
    std::vector<HttpHeader> sent;
  };
  const Row rows[] = {
      {"GET",
       "",
       {{"X-Zeta", "1"}, {"x-alpha", "2"}, {"X-Zeta", "3"}, {"X-Empty", ""}},
       {{"Host", host},
        {"Accept", "*/*"},
        {"X-Zeta", "1"},
        {"x-alpha", "2"},
        {"X-Zeta", "3"},
        {"X-Empty", ""}}},
      {"POST",
       "a=1&b=2",
       {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", "App/0.0.0"}},
       {{"Host", host},
        {"Accept", "*/*"},
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"User-Agent", "App/0.0.0"},
        {"Content-Length", "7"}}},
      {"POST", "", {}, {{"Host", host}, {"Accept", "*/*"}, {"Content-Length", "0"}}},
      {"PUT",
       std::string(2000, 'x'),
       {},
       {{"Host", host}, {"Accept", "*/*"}, {"Content-Length", "2000"}}},
      {"DELETE",
       "",
       {{"Accept", "application/json"}},
       {{"Host", host}, {"Accept", "application/json"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + std::to_string(row.body.size()));
    server_.answer(row.method, "/echo", Answer::text(200, "ok"));
    HttpRequest request = get("/echo");
    request.method = row.method;
    request.body = row.body;
    request.headers = row.headers;

    auto response = client_.send(request);

    ASSERT_TRUE(response) << response.error().message;
    RecordedRequest sent = server_.requests().back();
    EXPECT_EQ(sent.method, row.method);
    EXPECT_EQ(sent.headers, row.sent);
    EXPECT_EQ(sent.body, row.body);
  }
}

TEST_F(HttpClientTest, HeadersHttpCannotCarryFailBeforeSending) {
  // A name with a space, an empty name, a CR LF that would start a new header line, and a NUL
  // byte. Each must fail as InvalidRequest without reaching the server.
  const std::vector<HttpHeader> bad[] = {
      {{"Bad Name", "x"}},
      {{"", "x"}},
      {{"X-Split", "a\r\nInjected: yes"}},
      {{"X-Nul", std::string("a\0b", 3)}},
  };
  for (const auto& headers : bad) {
    SCOPED_TRACE(headers.front().name);
    HttpRequest request = get("/never");
    request.headers = headers;
    auto response = client_.send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpError::Kind::InvalidRequest);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, CancelFromAnotherThreadEndsAStalledRequest) {
  Answer stalled;
  stalled.chunks = {"partial"};
  stalled.stall = true;
  server_.answer("GET", "/stall", stalled);
  std::stop_source stop;
  HttpRequest request = get("/stall");
  // The five-minute timeout means a timeout cannot end the send within the test.
  request.timeout = std::chrono::minutes(5);  // only the cancel can end it
  request.cancel = stop.get_token();

  std::expected<HttpResponse, HttpError> response;
  std::thread sender([&] { response = client_.send(request); });
  // Waiting until the server has the request ensures the stop lands mid-exchange and not before
  // sending; that other case is the next test.
  ASSERT_TRUE(server_.wait_for_requests(1));
  stop.request_stop();
  sender.join();

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpError::Kind::Cancelled);
  // A cancel message ends with "cancelled" and has no "failed:" part.
  EXPECT_EQ(response.error().message, "request to " + origin(server_) + " cancelled");
}

TEST_F(HttpClientTest, AlreadyCancelledRequestIsNotSent) {
  std::stop_source stop;
  // The token is already stopped before the send, so the client must not contact the server at
  // all.
  stop.request_stop();
  HttpRequest request = get("/");
  request.cancel = stop.get_token();

  auto response = client_.send(request);

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpError::Kind::Cancelled);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, StalledServerTimesOut) {
  Answer stalled;
  stalled.stall = true;
  server_.answer("GET", "/stall", stalled);
  // The query carries a value that must not appear in the timeout message.
  HttpRequest request = get("/stall?token=secret");
  request.timeout = 200ms;

  auto response = client_.send(request);

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpError::Kind::Timeout);
  EXPECT_TRUE(response.error().message.starts_with("request to " + origin(server_) + " failed: "))
      << response.error().message;
  EXPECT_EQ(response.error().message.find("secret"), std::string::npos);
}

TEST_F(HttpClientTest, SlowBodyArrivesWhole) {
  Answer slow;
  slow.chunks = {"one ", "two ", "three"};
  // A 20 ms gap between chunks makes the body arrive over several reads, and it must still come
  // back joined.
  slow.chunk_delay = 20ms;
  server_.answer("GET", "/slow", slow);

  auto response = client_.send(get("/slow"));

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "one two three");
}

TEST_F(HttpClientTest, BodyLargerThanTheCapFails) {
  server_.answer("GET", "/sized", Answer::text(200, std::string(100, 'a')));
  Answer chunked;
  chunked.chunks = {std::string(60, 'b'), std::string(60, 'c')};
  server_.answer("GET", "/chunked", chunked);
  struct Row {
    const char* path;
    std::size_t cap;
    bool fits;
  };
  // The cap is inclusive: a 100-byte body fits a cap of 100 but not 99. The chunked body totals
  // 120 bytes and fails at 100 even though its first 60-byte chunk fits, so the count runs across
  // chunks.
  const Row rows[] = {
      {"/sized", 100, true},
      {"/sized", 99, false},
      {"/chunked", 120, true},
      {"/chunked", 100, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " + std::to_string(row.cap));
    HttpRequest request = get(row.path);
    request.max_body_bytes = row.cap;
    auto response = client_.send(request);
    if (row.fits) {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(response->body.size(), row.cap);
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, HttpError::Kind::BodyTooLarge);
      // Size failures read "response from", where request failures read "request to".
      EXPECT_EQ(response.error().message, "response from " + origin(server_) + " exceeds " +
                                              std::to_string(row.cap) + " bytes");
    }
  }
}

TEST_F(HttpClientTest, DecompressAsksForAndDecodesGzip) {
  const std::string text(2000, 'z');
  server_.answer("GET", "/text", Answer::text(200, text));
  HttpRequest request = get("/text");
  // With decompress set, the client must ask for "gzip, deflate" and hand back the decoded body,
  // while the Content-Encoding header stays in the response.
  request.decompress = true;

  auto response = client_.send(request);

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(server_.requests().back().header("Accept-Encoding"), "gzip, deflate");
  EXPECT_EQ(response->header("Content-Encoding"), "gzip");
  EXPECT_EQ(response->body, text);
}

TEST_F(HttpClientTest, TransportFailuresAreTold) {
  const DeadPort dead;
  const std::uint16_t closed = dead.port();
  struct Row {
    std::string url;
    HttpError::Kind kind;
  };
  // A closed port must give ConnectFailed, and a TLS handshake with a plain server must give Tls.
  const Row rows[] = {
      {"http://127.0.0.1:" + std::to_string(closed) + "/secret/path?token=t0k",
       HttpError::Kind::ConnectFailed},
      // A TLS handshake against a plain HTTP server.
      {"https://127.0.0.1:" + std::to_string(server_.port()) + "/secret/path?token=t0k",
       HttpError::Kind::Tls},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    HttpRequest request;
    request.url = row.url;
    auto response = client_.send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, row.kind);
    const std::string& message = response.error().message;
    // The expected prefix is the URL cut at "/secret", so the scheme, host and port. Neither the
    // path nor the query token may appear anywhere in the message.
    EXPECT_TRUE(message.starts_with("request to " + row.url.substr(0, row.url.find("/secret")) +
                                    " failed: "))
        << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_EQ(message.find("t0k"), std::string::npos) << message;
  }
}

TEST_F(HttpClientTest, ManyThreadsShareOneClient) {
  Answer counted = Answer::text(200, "ok");
  counted.headers = {{"Set-Cookie", "seen=1"}};
  server_.answer("GET", "/shared", counted);
  // 8 threads of 10 sends each, so 80 requests in total over the shared client.
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<int> successes(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto response = client_.send(get("/shared"));
          if (response && response->body == "ok") ++successes[t];
        }
      });
    }
  }
  EXPECT_EQ(successes, std::vector<int>(kThreads, kEach));
  EXPECT_EQ(server_.requests().size(), static_cast<std::size_t>(kThreads * kEach));
  // Every answer sets the same cookie, seen=1. The store ends with one entry, so repeated
  // Set-Cookie lines replace the cookie instead of adding it again, even from concurrent sends.
  EXPECT_EQ(client_.cookies().size(), 1u);
}

// A raw listener answers keep-alive, so that the test sees which connection
// each request comes over: after close_connections(), one that was idle and
// one that was in use both end, and the next request connects anew.
TEST(HttpClientConnections, NoLaterRequestGoesOverAConnectionOpenedBeforeClosing) {
  // No Connection: close, so the client may keep this connection for later requests.
  constexpr std::string_view kKeptAlive = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Runs twice: once closing while the first answer is still pending, once closing after the first
  // send has finished.
  for (const bool in_use : {false, true}) {
    SCOPED_TRACE(in_use ? "closed while in use" : "closed while idle");
    auto listener = net::Listener::bind(net::SocketAddress::loopback_v4(0), 16);
    ASSERT_TRUE(listener.has_value());
    HttpClient client;
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(listener->local_address().port()) + "/x";
    // Ends the test's accepts once the client's request is over.
    std::stop_source done;
    // Starts a thread that sends the request, expects "ok", and then stops done, so the guarded
    // accept further down gives up waiting.
    const auto send_in_background = [&] {
      return std::jthread([&] {
        const auto answer = client.send(request);
        EXPECT_TRUE(answer.has_value() && answer->body == "ok");
        done.request_stop();
      });
    };

    std::jthread first = send_in_background();
    // The first connection is accepted and its request head read, which proves the request came
    // over it.
    auto earlier = listener->accept();
    ASSERT_TRUE(earlier.has_value());
    EXPECT_NE(quelt::testing::read_request_head(earlier->socket), "");
    // In the in-use row, connections close between reading the request and writing the answer. The
    // first send must still finish with "ok".
    if (in_use) client.close_connections();
    ASSERT_TRUE(earlier->socket.write_all(quelt::testing::bytes_of(kKeptAlive)));
    first.join();
    if (!in_use) client.close_connections();

    // A fresh stop_source for the second send, since the first one's is already stopped.
    done = std::stop_source();
    std::jthread second = send_in_background();
    // An empty read means the client closed the earlier connection instead of sending the second
    // request over it.
    const std::string over_earlier = quelt::testing::read_request_head(earlier->socket);
    EXPECT_EQ(over_earlier, "");
    // If the client did reuse the connection, it still gets an answer so the second send can end.
    // The continue below then skips the remaining checks.
    if (!over_earlier.empty()) {
      (void)earlier->socket.write_all(quelt::testing::bytes_of(kKeptAlive));
    }
    // Waits for a new connection, or stops once done is stopped at the end of the second send.
    auto later = listener->accept(done.get_token());
    if (!over_earlier.empty()) continue;
    ASSERT_TRUE(later.has_value());
    EXPECT_NE(quelt::testing::read_request_head(later->socket), "");
    ASSERT_TRUE(later->socket.write_all(quelt::testing::bytes_of(kKeptAlive)));
  }
}

TEST(StatusText, StandardReasonPhrases) {
  struct Row {
    std::uint16_t status;
    const char* text;
  };
  // Known codes give "<code> <phrase>". Codes without a phrase, such as 0, 306 and 599, give
  // "<unknown status code>" after the number.
  const Row rows[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {302, "302 Found"},
      {308, "308 Permanent Redirect"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {0, "0 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(status_text(row.status), row.text);
  }
  EXPECT_EQ("HTTP " + status_text(404), "HTTP 404 Not Found");
  // For an unknown code, reason_phrase gives an empty string, while status_text adds the
  // placeholder.
  EXPECT_EQ(reason_phrase(599), "");
}

}  // namespace
}  // namespace quelt::http
