/*
 * Turns a system-clock point into local broken-down time plus the nanoseconds within its second.
 * It formats that as the daily file's date stamp, the line timestamp and an RFC 3339 text with the
 * local offset. Every formatter goes through local_time, so all three split seconds from fraction
 * the same way.
 */
#include "log/log_time.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

#include "platform/time_text.h"

namespace quelt {
namespace {

struct LocalTime {
  std::tm tm{};
  std::int64_t nanos = 0;  // within the second, 0 to 999,999,999
};

LocalTime local_time(LogClock::time_point when) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  std::int64_t seconds = since_epoch.count() / 1'000'000'000;
  // Division truncates toward zero, so a point before the epoch leaves a negative remainder.
  // Borrowing one second keeps nanos in 0 to 999,999,999: -1.5 s gives seconds -2 and nanos
  // 500,000,000.
  std::int64_t nanos = since_epoch.count() % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  LocalTime out;
  const std::time_t t = static_cast<std::time_t>(seconds);
  ::localtime_r(&t, &out.tm);
  out.nanos = nanos;
  return out;
}

}  // namespace

std::string log_date_stamp() { return log_date_stamp(LogClock::now()); }

std::string log_date_stamp(LogClock::time_point when) {
  const std::tm tm = local_time(when).tm;
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string format_log_timestamp() { return format_log_timestamp(LogClock::now()); }

std::string format_log_timestamp(LogClock::time_point when) {
  const LocalTime local = local_time(when);
  const std::tm& tm = local.tm;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, local.nanos / 1'000'000);
}

std::string local_rfc3339(LogClock::time_point when) {
  const LocalTime local = local_time(when);
  const std::tm& tm = local.tm;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The tests pick the shortest exact width. 500,000,000 ns gives ".500", 1,500,000 ns has no
  // whole millisecond but whole microseconds and gives ".001500", and zero adds no fraction.
  if (local.nanos % 1'000'000 == 0 && local.nanos != 0) {
    out += fmt::format(".{:03}", local.nanos / 1'000'000);
  } else if (local.nanos % 1'000 == 0 && local.nanos != 0) {
    out += fmt::format(".{:06}", local.nanos / 1'000);
  } else if (local.nanos != 0) {
    out += fmt::format(".{:09}", local.nanos);
  }
  out += time_text::utc_offset_text(tm.tm_gmtoff);
  return out;
}

}  // namespace quelt
