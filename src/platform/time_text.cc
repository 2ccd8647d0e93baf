/*
 * Parses RFC 3339 date-times and writes numeric UTC offsets. Both parsers share
 * parse_rfc3339_instant, which checks the fixed layout field by field and yields Unix seconds plus
 * nanoseconds. parse_rfc3339 then bounds those seconds to what system_clock can hold, while
 * parse_rfc3339_unix_seconds returns them unbounded. local_utc_offset reads the local zone's
 * offset and formats it through utc_offset_text.
 */
#include "platform/time_text.h"

#include <fmt/format.h>

#include <cstddef>
#include <ctime>

namespace quelt::time_text {
namespace {

// Exactly `count` ASCII digits from `pos`, read as a decimal number; nothing when the text is too
// short or a byte is not a digit ("20a0" gives nothing).
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The instant of an RFC 3339 text as Unix seconds and the nanoseconds
// after them, computed in seconds so that no four-digit year overflows.
struct Rfc3339Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;  // 0 to 999,999,999
};

std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view text) {
  using namespace std::chrono;
  const auto year = digits_at(text, 0, 4);
  const auto month = digits_at(text, 5, 2);
  const auto day = digits_at(text, 8, 2);
  const auto hour = digits_at(text, 11, 2);
  const auto minute = digits_at(text, 14, 2);
  const auto second = digits_at(text, 17, 2);
  // The read at index 17 succeeds only when the text has at least 19 bytes, so the separator
  // checks at indexes 4 to 16 stay inside it.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                            std::chrono::day(*day)};
  // ok() rejects dates such as 2030-02-30. A second of 60 passes and adds to the total below, so
  // 23:59:60 lands on 00:00:00 of the next day.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    // Fraction digits get falling powers of ten, so ".5" gives 500,000,000 ns. After nine digits
    // the weight is 0, so more digits are accepted but ignored.
    std::int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const auto off_hour = digits_at(text, pos + 1, 2);
    const auto off_minute = digits_at(text, pos + 4, 2);
    if (!off_hour || !off_minute || text[pos + 3] != ':' || *off_hour > 23 || *off_minute > 59) {
      return std::nullopt;
    }
    offset = *off_hour * 3600 + *off_minute * 60;
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Days since 1970-01-01, negative before it. The offset is subtracted, so
  // 2030-01-02T03:04:05+08:00 gives the instant of 2030-01-01T19:04:05Z.
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  return Rfc3339Instant{.seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset,
                        .nanos = nanos};
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  const auto instant = parse_rfc3339_instant(text);
  // The clock counts nanoseconds in 64 bits: about 292 years around 1970.
  constexpr std::int64_t kClockLimitSecs = 9'223'372'035;
  if (!instant || instant->seconds < -kClockLimitSecs || instant->seconds > kClockLimitSecs) {
    return std::nullopt;
  }
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(instant->seconds) + nanoseconds(instant->nanos)));
}

std::optional<std::int64_t> parse_rfc3339_unix_seconds(std::string_view text) {
  const auto instant = parse_rfc3339_instant(text);
  if (!instant) return std::nullopt;
  return instant->seconds;
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point when) {
  // floor rounds toward the past: half a second before 1970 gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
}

std::string utc_offset_text(long offset_seconds) {
  // Division truncates toward zero, and the sign comes from the minutes: -19,800 gives "-05:30",
  // while -30 gives 0 minutes and so "+00:00".
  const long offset_minutes = offset_seconds / 60;
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                     magnitude % 60);
}

std::string local_utc_offset(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // localtime_r alone may keep a time zone read earlier; TZ can change.
  ::tzset();
  // A failed conversion reports "+00:00". tm_gmtoff holds the seconds east of UTC in effect at
  // `when`, daylight saving included.
  if (::localtime_r(&t, &tm) == nullptr) return utc_offset_text(0);
  return utc_offset_text(tm.tm_gmtoff);
}

}  // namespace quelt::time_text
