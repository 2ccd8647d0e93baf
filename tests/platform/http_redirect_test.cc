/*
 * Tests the redirect helpers: same_origin, which compares two URLs, and next_hop, which resolves a
 * Location against the current URL and decides the next method, whether the request body and the
 * caller's headers are carried along, and when the hop is refused. Each test walks a table of
 * rows, traces every row with SCOPED_TRACE and compares the whole outcome.
 */
#include "platform/http_redirect.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::http {
namespace {

TEST(SameOrigin, ComparesSchemeHostAndEffectivePort) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  // Host case and an explicit default port (80 for http, 443 for https) do not matter; the scheme,
  // a different port or a different address does, and a URL that does not parse is never the same
  // origin.
  const Row rows[] = {
      {"http://h.example/a", "http://H.EXAMPLE:80/b?q", true},
      {"https://h.example/", "https://h.example:443/x", true},
      {"http://h.example/", "https://h.example/", false},
      {"http://h.example/", "http://h.example:8080/", false},
      {"http://127.0.0.1:80/", "http://127.0.0.2:80/", false},
      {"http://h.example/", "not a url", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " " + row.b);
    EXPECT_EQ(same_origin(row.a, row.b), row.same);
  }
}

TEST(NextHop, ResolvesTheLocationAndChoosesMethodBodyAndHeaders) {
  struct Row {
    const char* method;
    std::uint16_t status;
    const char* location;
    const char* url;
    const char* next_method;
    bool keeps_body;
    bool keeps_caller_headers;
  };
  // "b" resolves against the directory of /dir/a. POST under 301 or 302, and anything but HEAD
  // under 303, becomes GET and drops the body; 307 and 308 keep both method and body. keeps_body
  // stays true when the method does not change. Caller headers survive only when scheme, host and
  // port are unchanged.
  const Row rows[] = {
      {"GET", 302, "/b?x=1", "http://h.example/b?x=1", "GET", true, true},
      {"POST", 302, "b", "http://h.example/dir/b", "GET", false, true},
      {"POST", 301, "/b", "http://h.example/b", "GET", false, true},
      {"POST", 307, "/b", "http://h.example/b", "POST", true, true},
      {"PUT", 308, "/b", "http://h.example/b", "PUT", true, true},
      {"PUT", 303, "/b", "http://h.example/b", "GET", false, true},
      {"HEAD", 303, "/b", "http://h.example/b", "HEAD", true, true},
      {"GET", 302, "//other.example/b", "http://other.example/b", "GET", true, false},
      {"GET", 301, "https://h.example/b", "https://h.example/b", "GET", true, false},
      {"GET", 302, "http://h.example:81/b", "http://h.example:81/b", "GET", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + std::to_string(row.status) + " " + row.location);
    auto hop = next_hop("http://h.example/dir/a", row.method, row.status, row.location);
    ASSERT_TRUE(hop) << hop.error().message;
    EXPECT_EQ(hop->url, row.url);
    EXPECT_EQ(hop->method, row.next_method);
    EXPECT_EQ(hop->keeps_body, row.keeps_body);
    EXPECT_EQ(hop->keeps_caller_headers, row.keeps_caller_headers);
  }
}

// Nothing an https exchange carries goes out in clear, and a body goes to
// no origin but the one the caller chose; a hop that drops the body (or
// never had one) may still leave the origin.
TEST(NextHop, RefusesDowngradesAndBodiesSentToAnotherOrigin) {
  constexpr char kDowngrade[] = "redirect from https to http refused";
  constexpr char kBodyElsewhere[] = "redirect of the request body to another origin refused";
  struct Row {
    const char* from;
    const char* method;
    std::uint16_t status;
    const char* location;
    SentBody body;
    const char* refusal;  // empty: followed
  };
  // An https origin never sends to http, whatever the method or body. Leaving the origin by host,
  // port or scheme is refused only when a body was sent and the hop would keep it: 302 and 303
  // turn the request into a GET that drops it, and SentBody::No has none to carry.
  const Row rows[] = {
      {"https://h.example/a", "GET", 302, "http://h.example/b", SentBody::No, kDowngrade},
      {"https://h.example/a", "POST", 307, "http://h.example/b", SentBody::Yes, kDowngrade},
      {"https://h.example/a", "GET", 301, "//other.example/b", SentBody::No, ""},
      {"http://h.example/a", "POST", 307, "http://other.example/b", SentBody::Yes, kBodyElsewhere},
      {"http://h.example/a", "PUT", 308, "http://h.example:81/b", SentBody::Yes, kBodyElsewhere},
      {"http://h.example/a", "POST", 307, "https://h.example/b", SentBody::Yes, kBodyElsewhere},
      {"http://h.example/a", "POST", 307, "/b", SentBody::Yes, ""},
      {"http://h.example/a", "POST", 302, "http://other.example/b", SentBody::Yes, ""},
      {"http://h.example/a", "POST", 303, "http://other.example/b", SentBody::Yes, ""},
      {"http://h.example/a", "POST", 307, "http://other.example/b", SentBody::No, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.from) + " " + row.method + " " + std::to_string(row.status) + " " +
                 row.location);
    auto hop = next_hop(row.from, row.method, row.status, row.location, row.body);
    // An empty refusal marks a row whose hop must be followed.
    if (std::string_view(row.refusal).empty()) {
      EXPECT_TRUE(hop) << hop.error().message;
      continue;
    }
    ASSERT_FALSE(hop);
    EXPECT_EQ(hop.error().kind, HttpError::Kind::RedirectRefused);
    EXPECT_EQ(hop.error().message, row.refusal);
  }
}

TEST(NextHop, RefusesOtherSchemesWithoutNamingTheUrl) {
  auto hop = next_hop("http://h.example/a", "GET", 302, "file:///etc/passwd");
  ASSERT_FALSE(hop);
  EXPECT_EQ(hop.error().kind, HttpError::Kind::UnsupportedProtocol);
  // The message names only the scheme, not the rest of the Location.
  EXPECT_EQ(hop.error().message, "redirect to unsupported protocol \"file\"");
}

}  // namespace
}  // namespace quelt::http
