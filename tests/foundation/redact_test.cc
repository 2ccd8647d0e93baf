#include "foundation/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/path_crypto.h"
#include "support/secret_text.h"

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

TEST(RedactSensitive, MasksTokenLikePathSegmentsKeepingHostAndShape) {
  const std::vector<Row> rows = {
      {"https://p.example/s/AbCdEf0123456789xy", "https://p.example/s/<redacted>"},
      {"https://p.example/user/getSubscribe/a1B2c3D4e5F6g7H8?flag=clash",
       "https://p.example/user/getSubscribe/<redacted>?flag=clash"},
      {"https://p.example/api/v1/client/subscribe?token=a1B2c3D4e5F6g7H8",
       "https://p.example/api/v1/client/subscribe?token=<redacted>"},
      {"/s/AbCdEf0123456789xy/config.yaml#x", "/s/<redacted>/config.yaml#x"},
      {"http://abcdef0123456789abcd:8080/abcdef0123456789abcd",
       "http://abcdef0123456789abcd:8080/<redacted>"},
      {"//abcdef0123456789abcd/x", "//abcdef0123456789abcd/x"},
      {"https://h.example/a//AbCdEf0123456789xy", "https://h.example/a//<redacted>"},
      {"fetch https://p.example/s/AbCdEf0123456789xy失败",
       "fetch https://p.example/s/<redacted>失败"},
      {"(\"https://p.example/s/AbCdEf0123456789xy\")", "(\"https://p.example/s/<redacted>\")"},
      // Words, numbers, versions and file names stay readable.
      {"https://g.example/releases/download/v1.18.0/mihomo-linux-amd64-v1.18.0.gz",
       "https://g.example/releases/download/v1.18.0/mihomo-linux-amd64-v1.18.0.gz"},
      {"/api/v1/user/getSubscribe/a1b2c3d4e5f6g7h", "/api/v1/user/getSubscribe/a1b2c3d4e5f6g7h"},
      {"/AbCdEf0123456789xy.yaml", "/AbCdEf0123456789xy.yaml"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(redact_sensitive(row.input).view(), row.output);
  }
}

// The forms in which a subscription's token travels: each is masked, the
// host and the short segments stay.
TEST(RedactSensitive, MasksEverySecretAUrlCarries) {
  const std::string token = "SEKRIT_tok-en_1234567890";
  auto encrypted = encrypt_path("/client/subscribe?token=" + token, "MwKey0123456789a",
                                "0123456789abcdef", "/api/v1");
  ASSERT_TRUE(encrypted.has_value());
  const std::vector<Row> rows = {
      {"https://api.h.example" + *encrypted, "https://api.h.example/api/v1/<redacted>"},
      {"https://h.example/s/123e4567-e89b-12d3-a456-426614174000",
       "https://h.example/s/<redacted>"},
      {"https://h.example/s/" + token, "https://h.example/s/<redacted>"},
      {"https://h.example/s/U0VLUklUdG9rZW4xMjM0NTY3OA==?flag=clash",
       "https://h.example/s/<redacted>?flag=clash"},
      {"https://h.example/s/abcdefghijKLMNOPQRSTuv", "https://h.example/s/<redacted>"},
      {"https://h.example/s/1234567890123456789012/clash.yaml",
       "https://h.example/s/<redacted>/clash.yaml"},
      {"https://h.example/s/U0VLUklU%2BdG9rZW4xMjM%3D", "https://h.example/s/<redacted>"},
      {"https://h.example/x?sig=abc/defghijklmnopqrstu==&flag=clash",
       "https://h.example/x?sig=<redacted>&flag=clash"},
      {"https://h.example/x?id=123e4567-e89b-12d3-a456-426614174000失败",
       "https://h.example/x?id=<redacted>失败"},
      {"https://h.example/x?subToken=abc;ssrSubToken=d",
       "https://h.example/x?subToken=<redacted>;"
       "ssrSubToken=<redacted>"},
      // A converter's url= value: decoded, redacted and encoded again.
      {"https://conv.example/sub?target=clash&url=https%3A%2F%2Fh.example%2Fs%2F" + token +
           "&insert=false",
       "https://conv.example/sub?target=clash&url=https%3A%2F%2Fh.example%2Fs%2F%3Credacted%3E"
       "&insert=false"},
      {"https://conv.example/sub?url=https%3a%2f%2fh.example%2fapi%2fv1%2fclient%2fsubscribe"
       "%3ftoken%3dabc",
       "https://conv.example/sub?url=https%3A%2F%2Fh.example%2Fapi%2Fv1%2Fclient%2Fsubscribe"
       "%3Ftoken%3D%3Credacted%3E"},
      {"https://conv.example/sub?url=https%253A%252F%252Fh.example%252Fs%252F" + token,
       "https://conv.example/sub?url=https%253A%252F%252Fh.example%252Fs%252F%253Credacted%253E"},
      // Today's outputs.
      {"https://h.example/api/v1/client/subscribe?token=<redacted>",
       "https://h.example/api/v1/client/subscribe?token=<redacted>"},
      {"https://h.example/api/v1/client/subscribe?token=abc&flag=clash.meta",
       "https://h.example/api/v1/client/subscribe?token=<redacted>&flag=clash.meta"},
      {"https://h.example/user/getSubscribe?lang=zh-CN&page=2&url=https%3A%2F%2Fh.example%2Fok",
       "https://h.example/user/getSubscribe?lang=zh-CN&page=2&url=https%3A%2F%2Fh.example%2Fok"},
      {"https://h.example/x?q=Hong%20Kong%20Node%20Number%2001",
       "https://h.example/x?q=Hong%20Kong%20Node%20Number%2001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(redact_sensitive(row.input).view(), row.output);
    // A URL found in free text ends at "<".
    if (row.input.find('<') != std::string::npos) continue;
    EXPECT_EQ(redact_emails_and_urls("GET " + row.input + " 200").view(),
              "GET " + row.output + " 200");
  }
}

TEST(RedactSensitive, ReplacesTheUserInfoOfEveryUrl) {
  const std::vector<Row> rows = {
      {"socks5://user:pw@127.0.0.1:1080", "socks5://<redacted>@127.0.0.1:1080"},
      {"proxy=Some(\"http://u:p@h.example:8080\")",
       "proxy=Some(\"http://<redacted>@h.example:8080\")"},
      {"https://u:p@h.example/sub/tok?token=t",
       "https://<redacted>@h.example/sub/<redacted>?token=<redacted>"},
      {"ss://YWVzOnB3@h.example:8388#n a ss://cDpx@[2001:db8::1]:1",
       "ss://<redacted>@h.example:8388#n a ss://<redacted>@[2001:db8::1]:1"},
      {"http://a@b@h.example/", "http://<redacted>@h.example/"},
      {"socks5://<redacted>@h.example", "socks5://<redacted>@h.example"},
      {"https://h.example/x?mail=a@b.example", "https://h.example/x?mail=a@b.example"},
      {"https://@h.example/", "https://@h.example/"},
      {"user:pw@h.example", "user:pw@h.example"},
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
      {R"({"avatar_url":"https://cdn.v2ex.com/gravatar/c160f8cc69a4f0bf2b0362752353d060.png",)"
       R"("gravatar":"g","Avatar":"a"})",
       R"({"avatar_url": <redacted>,"gravatar": <redacted>,"Avatar": <redacted>})"},
      {"token: abc\r\nnext: 1", "token: <redacted>\r\nnext: 1"},
      {"password:   \nnext: 1", "password: <redacted>\nnext: 1"},
      {"password:\nnext: 1", "password:\nnext: 1"},
      {"secret: \"a, b\" rest, x", "secret: <redacted>, x"},
      {"secret: \"unclosed\nnext: 1", "secret: <redacted>\nnext: 1"},
      {"- {name: n, password: p, server: s}", "- {name: n, password: <redacted>, server: s}"},
      {"- {password: p,uuid: u, server: s}",
       "- {password: <redacted>,uuid: <redacted>, server: s}"},
      {R"({"ssrSubToken":"a","subToken" : "b","sub_token":3,"tokens":4,"token_x":5})",
       R"({"ssrSubToken": <redacted>,"subToken" : <redacted>,"sub_token": <redacted>,)"
       R"("tokens":4,"token_x":5})"},
      {"plain line", "plain line"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(redact_credential_fields(row.input), row.output);
  }
}

TEST(RedactCredentialFields, ReplacesEveryOccurrenceOfAKey) {
  const std::vector<Row> rows = {
      {R"([{"password":"a"},{"password":"b"}])",
       R"([{"password": <redacted>},{"password": <redacted>}])"},
      {"- {name: a, password: a, uuid: u1}, {name: b, password: b, uuid: u2}",
       "- {name: a, password: <redacted>, uuid: <redacted>}, "
       "{name: b, password: <redacted>, uuid: <redacted>}"},
      {R"({"token":"a"}, token: b, mytoken: c)",
       R"({"token": <redacted>}, token: <redacted>, mytoken: c)"},
      {"password: a\npassword: b, password: c\n",
       "password: <redacted>\npassword: <redacted>, password: <redacted>\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(redact_credential_fields(row.input), row.output);
  }
}

TEST(RedactDocumentPreview, ShowsNoSecretOfAOneLineDocument) {
  const std::string shown = redact_document_preview(testing::kSecretLine);
  EXPECT_EQ(testing::secrets_in(shown), std::vector<std::string>{});
  EXPECT_EQ(shown,
            R"([{"name":"a","password": <redacted>,"uuid": <redacted>},{"Password": <redacted>,)"
            R"("uuid": <redacted>}] password: <redacted>; token=<redacted> )"
            R"(https://p.example/s?token=<redacted> socks5://<redacted>@h:1)");
}

TEST(RedactDocumentPreview, MasksEachKindOfSecretAlone) {
  const std::vector<Row> rows = {
      {"  password: hunter2\n", "  password: <redacted>\n"},
      {R"({"token": "abc", "id": 1})", R"({"token": <redacted>, "id": 1})"},
      {"password=abc&user=x", "password=<redacted>&user=x"},
      {"x auth_data='a b' y", "x auth_data=<redacted> y"},
      {"apikey=1 Token=2", "apikey=1 Token=<redacted>"},
      {"psk=abc123&x=1 Pre-Shared-Key=k2", "psk=<redacted>&x=1 Pre-Shared-Key=<redacted>"},
      {"  private-key: cGxhaW4ta2V5\n  pre-shared-key: c2hhcmVk\n",
       "  private-key: <redacted>\n  pre-shared-key: <redacted>\n"},
      {R"({"private-key":"k","psk":"p"})", R"({"private-key": <redacted>,"psk": <redacted>})"},
      {R"({"subscribe_url":"https:\/\/p.example\/s\/AbCdEf0123456789xy"})",
       R"({"subscribe_url":"https://p.example/s/<redacted>"})"},
      {"token=<redacted>", "token=<redacted>"},
      {R"("url":"https:\/\/p.example\/link\/AbC?sub=1")",
       R"("url":"https://p.example/link/<redacted>?sub=1")"},
      {"trojan://pass@h.example:443?sni=s#n", "trojan://<redacted>@h.example:443?sni=s#n"},
      {"contact alice@example.com", "contact ali***@example.com"},
      {R"(C:\\dir\n)", R"(C:\\dir\n)"},
      {"<html><body>502 Bad Gateway</body></html>", "<html><body>502 Bad Gateway</body></html>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(redact_document_preview(row.input), row.output);
  }
}

// A head cut anywhere in a URL's user info or a credential's value shows
// none of it.
TEST(RedactedDocumentHead, ASecretSplitByTheCutStaysMasked) {
  const std::string text =
      "fetch socks5://alice:hunter2secret@h.example:1080 then password: hunter2secret "
      "from https://p.example/s/Zq7TOKENzq7abcd12/clash\n"
      "https://c.example/sub?url=https%3A%2F%2Fh.example%2Fs%2FZq7TOKENzq7abcd12&"
      "sig=Zq7SIGzq7ab+/x==&flag=clash";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    for (const std::string& head :
         {redacted_document_head(text, cut), redacted_document_head_chars(text, cut)}) {
      EXPECT_EQ(head.find("hunter"), std::string::npos) << head;
      EXPECT_EQ(head.find("alice"), std::string::npos) << head;
      EXPECT_EQ(head.find("/Z"), std::string::npos) << head;
      EXPECT_EQ(head.find("%2FZ"), std::string::npos) << head;
      EXPECT_EQ(head.find("=Z"), std::string::npos) << head;
    }
  }
  EXPECT_EQ(redacted_document_head("see https://h/api/v1/client", 23), "see https://h/api/v1/cl");
  EXPECT_EQ(redacted_document_head("see https://u:p@h/x", 14), "see https://<redacted>");
  EXPECT_EQ(redacted_document_head("see https://h.example/x", 23), "see https://h.example/x");
  EXPECT_EQ(redacted_document_head(text, text.size()),
            "fetch socks5://<redacted>@h.example:1080 then password: <redacted>\n"
            "https://c.example/sub?url=https%3A%2F%2Fh.example%2Fs%2F%3Credacted%3E&"
            "sig=<redacted>&flag=clash");
  EXPECT_EQ(redacted_document_head("密码: x", 4), "密");
  EXPECT_EQ(redacted_document_head_chars("密码 token=abc", 12), "密码 token=<redacted>");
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
      {"https://u:p@dns.example/dns-query", "https://<redacted>@dns.example/<redacted>"},
      {" tls://u:p@dns.example ", "tls://<redacted>@dns.example"},
      {"u@1.2.3.4", "<redacted>@1.2.3.4"},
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

  const std::string encrypted =
      "https://api.h.example/api/v1/VTBWTFVrbFVkRzlyWlc0eE1qTTBOVFkzT0E9PQ==";
  const http::HttpError refused{http::HttpError::Kind::Other,
                                "GET " + encrypted + ": 502 Bad Gateway"};
  EXPECT_EQ(redact_http_error(refused, encrypted),
            "GET https://api.h.example/api/v1/<redacted>: 502 Bad Gateway");
}

}  // namespace
}  // namespace quelt
