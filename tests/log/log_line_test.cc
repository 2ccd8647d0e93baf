/*
 * Checks the one-line text form of a log event and the local-time texts used for log lines and
 * file names. format_event_line writes the timestamp, the upper-case level in brackets, the
 * message, then each field as name=value in the given order. It leaves out fields whose names
 * start with "log." and writes string values raw, spaces and quotes included. In styled form each
 * field name is wrapped in italic escapes and the equals sign in dim ones. Each test sets TZ and
 * calls tzset() so local time is fixed.
 */
#include "log/log_line.h"

#include <gtest/gtest.h>

#include <string>

#include "support/env_guard.h"

namespace quelt {
namespace {

TEST(FormatEventLine, MessageThenFieldsInDeclaredOrder) {
  testing::EnvGuard tz("TZ", "UTC0");
  ::tzset();
  // 2024-05-06 07:08:09.012 UTC
  const auto when = LogClock::time_point(std::chrono::milliseconds(1'714'979'289'012));
  struct Row {
    const char* what;
    log::Event event;
    LineStyle style;
    std::string expected;
  };
  // The target is never printed. An empty message adds no extra space, so [TRACE] is followed
  // directly by k=1.5.
  const Row rows[] = {
      {"plain",
       {log::Level::Warn, "proxy_log", "hello world", {{"b", 2}, {"a", "x y"}, {"ok", true}}},
       LineStyle::Plain,
       "2024-05-06 07:08:09.012 [WARN] hello world b=2 a=x y ok=true\n"},
      {"log. fields left out, debug text as given",
       {log::Level::Error, "t", "m", {{"log.target", "x"}, {"name", "\"quoted\""}}},
       LineStyle::Plain,
       "2024-05-06 07:08:09.012 [ERROR] m name=\"quoted\"\n"},
      {"no message",
       {log::Level::Trace, "t", "", {{"k", 1.5}}},
       LineStyle::Plain,
       "2024-05-06 07:08:09.012 [TRACE] k=1.5\n"},
      {"styled field names",
       {log::Level::Info, "t", "m", {{"k", "v"}}},
       LineStyle::StyledFieldNames,
       "2024-05-06 07:08:09.012 [INFO] m \x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(format_event_line(row.event, row.style, when), row.expected);
  }
}

TEST(LogTime, LocalTextsFollowTheTimeZone) {
  testing::EnvGuard tz("TZ", "CST-8");
  ::tzset();
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // 2024-05-06 23:59:59 UTC is 2024-05-07 07:59:59 at +08:00.
  const auto base = LogClock::time_point(std::chrono::seconds(1'715'039'999));
  // The date stamp follows local time: 23:59:59 UTC on 05-06 is already 20240507 at +08:00.
  EXPECT_EQ(log_date_stamp(base), "20240507");
  EXPECT_EQ(format_log_timestamp(base + milliseconds(5)), "2024-05-07 07:59:59.005");
  struct Row {
    nanoseconds fraction;
    const char* expected;
  };
  // The fraction is left out when zero and otherwise takes 3, 6 or 9 digits, whichever is the
  // shortest exact form: 500 ms gives .500, 123456 µs gives .123456, and 1 ns gives .000000001.
  const Row rows[] = {
      {nanoseconds(0), "2024-05-07T07:59:59+08:00"},
      {nanoseconds(500'000'000), "2024-05-07T07:59:59.500+08:00"},
      {nanoseconds(123'456'000), "2024-05-07T07:59:59.123456+08:00"},
      {nanoseconds(1), "2024-05-07T07:59:59.000000001+08:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(local_rfc3339(base + std::chrono::duration_cast<LogClock::duration>(row.fraction)),
              row.expected);
  }
  // A second guard switches to UTC0, and the same instant then falls on the previous day with
  // offset +00:00.
  testing::EnvGuard utc("TZ", "UTC0");
  ::tzset();
  EXPECT_EQ(local_rfc3339(base), "2024-05-06T23:59:59+00:00");
}

}  // namespace
}  // namespace quelt
