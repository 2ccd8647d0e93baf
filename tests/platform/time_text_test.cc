#include "platform/time_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "support/env_guard.h"

namespace quelt::time_text {
namespace {

std::optional<std::int64_t> unix_of(std::string_view text) {
  auto when = parse_rfc3339(text);
  if (!when) return std::nullopt;
  return unix_seconds(*when);
}

TEST(ParseRfc3339, ReadsTheForms) {
  struct Row {
    std::string_view text;
    std::optional<std::int64_t> unix;
  };
  const Row rows[] = {
      {"2030-01-02T03:04:05Z", 1893553445},
      {"2030-01-02t03:04:05z", 1893553445},
      {"2030-01-02 03:04:05Z", 1893553445},
      {"2030-01-02T11:04:05+08:00", 1893553445},
      {"2030-01-01T22:34:05-04:30", 1893553445},
      {"2030-01-02T03:04:05.999Z", 1893553445},
      {"1969-12-31T23:59:59.5Z", -1},
      {"2016-12-31T23:59:60Z", 1483228800},
      {"2030-01-02T03:04:05", std::nullopt},
      {"2030-02-30T03:04:05Z", std::nullopt},
      {"2030-01-02T24:00:00Z", std::nullopt},
      {"2030-01-02T03:04:05.Z", std::nullopt},
      {"2030-01-02T03:04:05+0800", std::nullopt},
      {"2030-01-02T03:04:05Z ", std::nullopt},
      {"2030-01-02X03:04:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(unix_of(row.text), row.unix);
  }
}

TEST(ParseRfc3339, FarYearsHaveUnixSecondsButNoClockTime) {
  EXPECT_EQ(parse_rfc3339_unix_seconds("4060-02-02T03:04:05Z"), 65956820645);
  EXPECT_EQ(parse_rfc3339_unix_seconds("0001-01-01T00:00:00Z"), -62135596800);
  EXPECT_EQ(parse_rfc3339("4060-02-02T03:04:05Z"), std::nullopt);
  EXPECT_EQ(parse_rfc3339_unix_seconds("2030-01-02T03:04:05.9+00:00"), 1893553445);
  EXPECT_EQ(parse_rfc3339_unix_seconds("2030-01-02T03:04:05"), std::nullopt);
}

TEST(UtcOffsetText, WritesSignHoursAndMinutes) {
  EXPECT_EQ(utc_offset_text(8 * 3600), "+08:00");
  EXPECT_EQ(utc_offset_text(-(5 * 3600 + 30 * 60)), "-05:30");
  EXPECT_EQ(utc_offset_text(0), "+00:00");
  EXPECT_EQ(utc_offset_text(20700), "+05:45");
}

TEST(LocalUtcOffset, FollowsTheTimeZoneVariable) {
  const auto when = std::chrono::system_clock::from_time_t(1893553445);
  {
    testing::EnvGuard tz("TZ", "Asia/Kolkata");
    EXPECT_EQ(local_utc_offset(when), "+05:30");
  }
  testing::EnvGuard tz("TZ", "UTC");
  EXPECT_EQ(local_utc_offset(when), "+00:00");
}

}  // namespace
}  // namespace quelt::time_text
