#include "foundation/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt {
namespace {

struct Row {
  std::string input;
  std::string output;
};

TEST(RedactSensitive, RedactsPathTokensAndSensitiveQueryValues) {
  const std::vector<Row> rows = {
      {"https://p.example/api/v1/client/subscribe?token=abc123&flag=1",
       "https://p.example/api/v1/client/subscribe?token=<redacted>&flag=1"},
      {"https://p.example/link/AbCdEf123?sub=1", "https://p.example/link/<redacted>?sub=1"},
      {"https://p.example/SUB/Tok/Rest?Q=1", "https://p.example/SUB/<redacted>/Rest?Q=1"},
      {"/subscribe/a/sub/b;x", "/subscribe/<redacted>/sub/<redacted>;x"},
      {"/sub/<redacted>/x", "/sub/<redacted>/x"},
      {"/link//x", "/link//x"},
      {"password=abc&user=x", "password=abc&user=x"},
      {"https://a.example/x?Password=abc", "https://a.example/x?Password=<redacted>"},
      {"https://a.example/x?Password =abc", "https://a.example/x?Password =abc"},
      {"https://a.example/x?a=1& token=abc", "https://a.example/x?a=1& token=<redacted>"},
      {"?access_token=abc;PHPSESSID=x&uuid=u",
       "?access_token=<redacted>;PHPSESSID=<redacted>&uuid=<redacted>"},
      {"https://a.example/x?apikey=1", "https://a.example/x?apikey=1"},
      {"https://a.example/x?q=1", "https://a.example/x?q=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(redact_sensitive(row.input).view(), row.output);
  }
}

TEST(RedactSensitive, ReturnsTheInputUncopiedWhenNothingMatches) {
  const std::string text = "GET https://a.example/x?q=1 200 (Password =abc)";
  const RedactedText result = redact_sensitive(text);
  EXPECT_FALSE(result.owns_copy());
  EXPECT_EQ(result.view().data(), text.data());
  EXPECT_TRUE(redact_sensitive("/sub/x").owns_copy());
}

TEST(RedactCredentialFields, ReplacesJsonAndYamlValuesLineByLine) {
  const std::vector<Row> rows = {
      {"  password: hunter2\n", "  password: <redacted>\n"},
      {"mypassword: hunter2\n", "mypassword: hunter2\n"},
      {"{\"token\": \"abc\", \"id\": 1}", "{\"token\": <redacted>, \"id\": 1}"},
      {"{\"UUID\":\"u-1\"}", "{\"UUID\": <redacted>}"},
      {"email: a@b.c; phone: 123\nok: 1\n", "email: <redacted>; phone: <redacted>\nok: 1\n"},
      {"token: abc\r\nnext: 1", "token: <redacted>\r\nnext: 1"},
      {"password:   \nnext: 1", "password: <redacted>\nnext: 1"},
      {"password:\nnext: 1", "password:\nnext: 1"},
      {"secret: \"a, b\" rest, x", "secret: <redacted>, x"},
      {"secret: \"unclosed\nnext: 1", "secret: <redacted>\nnext: 1"},
      {"- {name: n, password: p, server: s}", "- {name: n, password: <redacted>, server: s}"},
      {"plain line", "plain line"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(redact_credential_fields(row.input), row.output);
  }
}

TEST(RedactEmailsAndUrls, RedactsEveryUrlAndEmail) {
  const std::vector<Row> rows = {
      {"contact alice@example.com now", "contact ali***@example.com now"},
      {"fetch https://a.example/sub/TOKEN?x=1 failed",
       "fetch https://a.example/sub/<redacted>?x=1 failed"},
      {"url \"https://a.example/link/abc\" end", "url \"https://a.example/link/<redacted>\" end"},
      {"(https://a.example/x?token=t) a@b.io", "(https://a.example/x?token=<redacted>) a***@b.io"},
      {"https://a.example/link/abc\u3000后", "https://a.example/link/<redacted>\u3000后"},
      {"no secrets here", "no secrets here"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(redact_emails_and_urls(row.input).view(), row.output);
  }
  const std::string plain = "no secrets here";
  EXPECT_EQ(redact_emails_and_urls(plain).view().data(), plain.data());
}

TEST(MaskEmail, KeepsThreeCharactersOfTheLocalPart) {
  const std::vector<Row> rows = {
      {"alice@example.com", "ali***@example.com"},
      {"ab@x.io", "ab***@x.io"},
      {"  bob@x.io ", "bob***@x.io"},
      {"张三丰李@x.io", "张三丰***@x.io"},
      {"nobody", "***"},
      {" @x.io", "***"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(mask_email(row.input), row.output);
  }
}

TEST(TruncateToCharBoundary, NeverSplitsACharacter) {
  EXPECT_EQ(truncate_to_char_boundary("密码", 4), "密");
  EXPECT_EQ(truncate_to_char_boundary("密码", 3), "密");
  EXPECT_EQ(truncate_to_char_boundary("密码", 2), "");
  EXPECT_EQ(truncate_to_char_boundary("abc", 5), "abc");
}

TEST(RedactUrlPath, KeepsSchemeAndHostOnly) {
  const std::vector<Row> rows = {
      {"https://1.2.3.4/dns-query?dns=abc", "https://1.2.3.4/<redacted>"},
      {" 1.2.3.4 ", "1.2.3.4"},
      {"1.2.3.4?x=1", "1.2.3.4/<redacted>"},
      {"https://dns.example", "https://dns.example"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(redact_url_path(row.input), row.output);
  }
}

TEST(RedactHttpError, RedactsTheRequestUrlInTheText) {
  const http::HttpError error{http::HttpError::Kind::Timeout,
                              "request to https://a.example/link/abc failed: timed out"};
  EXPECT_EQ(redact_http_error(error, "https://a.example/link/abc"),
            "request to https://a.example/link/<redacted> failed: timed out");
  EXPECT_EQ(redact_http_error(error), error.message);
}

}  // namespace
}  // namespace quelt
