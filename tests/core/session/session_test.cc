/*
 * Tests the session JSON codec. Whatever session_to_json writes must read back equal through
 * parse_session, and key order and unknown keys are tolerated. Malformed input yields
 * config_session_parse_failed with exactly one warning line, which gives the text length and the
 * reader error but never the token.
 */
#include "core/session/session.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace quelt {
namespace {

using panel::PanelType;
using panel::Session;

TEST(SessionJson, RoundTrips) {
  const Session rows[] = {
      {.token = "t\"1", .panel_url = "https://p.example", .panel_type = PanelType::V2Board},
      {.token = "c", .panel_url = "u", .panel_type = PanelType::SSPanelMetron, .api_prefix = "/x"},
  };
  for (const Session& session : rows) {
    const std::string text = session_to_json(session);
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_session(text), session);
  }
  EXPECT_EQ(session_to_json(rows[0]),
            R"({"token":"t\"1","panel_url":"https://p.example","panel_type":"V2Board",)"
            R"("api_prefix":null})");
}

TEST(SessionJson, ReadsAnyKeyOrderAndSkipsUnknownKeys) {
  // The nested unknown value is skipped whole, and the missing api_prefix leaves that field at its
  // default.
  auto session = parse_session(
      R"( {"extra":{"deep":[1,{"x":2}]},"panel_type":"PPanel","panel_url":"u","token":"t"} )");
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, (Session{.token = "t", .panel_url = "u", .panel_type = PanelType::PPanel}));
}

TEST(SessionJson, RefusesWhatIsNoSession) {
  const std::string secret = "tok-SECRET-123";
  // The rows are empty text, a lowercase panel type, a duplicated token key, a missing panel_url,
  // and trailing text after the object.
  const std::string rows[] = {
      "",
      R"({"token":")" + secret + R"(","panel_url":"u","panel_type":"v2board"})",
      R"({"token":")" + secret + R"(","token":")" + secret +
          R"(","panel_url":"u","panel_type":"V2Board"})",
      R"({"token":")" + secret + R"(","panel_type":"V2Board"})",
      R"({"token":")" + secret + R"(","panel_url":"u","panel_type":"V2Board"} x)",
  };
  for (const std::string& text : rows) {
    SCOPED_TRACE(text);
    testing::LogCapture log;
    auto session = parse_session(text);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), CoreError::from_code("config_session_parse_failed"));
    ASSERT_EQ(log.find("[Panel] Session 解析失败").size(), 1u);
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos);
  }
}

// The length counts the input's 25 bytes. The error names the duplicated key and where the reader
// stopped on it.
TEST(SessionJson, TheWarnLineGivesLengthAndReaderError) {
  testing::LogCapture log;
  ASSERT_FALSE(parse_session(R"({"token":"a","token":"a"})"));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0],
            "WARN proxy_ffi::quelt_core::panel: [Panel] Session 解析失败 len=25b "
            "err=duplicate field `token` at line 1 column 20");
}

}  // namespace
}  // namespace quelt
