#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::url {
namespace {

TEST(SplitUrl, GivesEveryPartAsWritten) {
  struct Row {
    const char* url;
    UrlParts parts;
  };
  const Row rows[] = {
      {"https://example.com", {"https", "", "", "example.com", std::nullopt, "/", "", ""}},
      {"HTTP://u:p%40w@Example.com:8443/a%20b/c?x=1&y=%2F#frag",
       {"http", "u", "p%40w", "Example.com", 8443, "/a%20b/c", "x=1&y=%2F", "frag"}},
      {"http://[::1]:80/", {"http", "", "", "[::1]", 80, "/", "", ""}},
      {"vless://uuid@1.2.3.4:443?security=tls#name",
       {"vless", "uuid", "", "1.2.3.4", 443, "/", "security=tls", "name"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto parts = split_url(row.url);
    ASSERT_TRUE(parts) << parts.error().message;
    EXPECT_EQ(parts->scheme, row.parts.scheme);
    EXPECT_EQ(parts->user, row.parts.user);
    EXPECT_EQ(parts->password, row.parts.password);
    EXPECT_EQ(parts->host, row.parts.host);
    EXPECT_EQ(parts->port, row.parts.port);
    EXPECT_EQ(parts->path, row.parts.path);
    EXPECT_EQ(parts->query, row.parts.query);
    EXPECT_EQ(parts->fragment, row.parts.fragment);
  }
}

TEST(SplitUrl, RefusesWhatIsNotAnAbsoluteUrl) {
  struct Row {
    std::string url;
    UrlError::Kind kind;
  };
  const Row rows[] = {
      {"example.com/path", UrlError::Kind::BadScheme},
      {"http://exa mple.com/", UrlError::Kind::BadHost},
      {"http://h/a b", UrlError::Kind::Malformed},
      {"http://h:65536/", UrlError::Kind::BadPort},
      {"http://h:abc/", UrlError::Kind::BadPort},
      {"http://[::1/", UrlError::Kind::BadHost},
      {std::string("http://h/\0x", 11), UrlError::Kind::Malformed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto parts = split_url(row.url);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().kind, row.kind);
    EXPECT_TRUE(parts.error().message.starts_with("invalid URL: ")) << parts.error().message;
  }
}

TEST(RedactedUrl, KeepsOnlySchemeHostAndPort) {
  struct Row {
    const char* url;
    const char* redacted;
  };
  const Row rows[] = {
      {"https://user:pw@panel.example:8443/api/v1/sub?token=abc#x", "https://panel.example:8443"},
      {"http://127.0.0.1/secret", "http://127.0.0.1"},
      {"file:///etc/passwd", "file://"},
      {"no scheme here", "<invalid url>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(redacted_url(row.url), row.redacted);
  }
}

TEST(PercentEncoding, EncodesAllButUnreservedAndDecodesLeniently) {
  EXPECT_EQ(url_encode_component("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(url_encode_component("a b/c?d=e&f+g%"), "a%20b%2Fc%3Fd%3De%26f%2Bg%25");
  EXPECT_EQ(url_encode_component("中"), "%E4%B8%AD");
  EXPECT_EQ(url_encode_component(std::string("\0\xff", 2)), "%00%FF");

  struct Row {
    std::string encoded;
    std::string decoded;
  };
  const Row rows[] = {
      {"a%20b%2fc", "a b/c"},
      {"%E4%B8%AD", "中"},
      {"a+b", "a+b"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"%00", std::string("\0", 1)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.encoded);
    EXPECT_EQ(url_decode_component(row.encoded), row.decoded);
  }
}

TEST(FormEncode, JoinsFieldsInOrderWithPlusForSpace) {
  EXPECT_EQ(form_encode({}), "");
  EXPECT_EQ(form_encode({{"email", "a b@c.d"}, {"passwd", "x&y=z*~"}, {"", ""}}),
            "email=a+b%40c.d&passwd=x%26y%3Dz*%7E&=");
  EXPECT_EQ(form_encode({{"名", "值"}}), "%E5%90%8D=%E5%80%BC");
}

}  // namespace
}  // namespace quelt::url
