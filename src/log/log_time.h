#pragma once
// The local-time texts of the log files: the date stamp that names the
// daily files, the timestamp that starts every line, and the RFC 3339 time
// of the header block. All use the process's local time zone. Thread-safe.

#include <chrono>
#include <string>

namespace quelt {

using LogClock = std::chrono::system_clock;

// "%Y%m%d" of the local date, e.g. "20240506".
[[nodiscard]] std::string log_date_stamp();
[[nodiscard]] std::string log_date_stamp(LogClock::time_point when);

// "%Y-%m-%d %H:%M:%S" and exactly three digits of milliseconds after a
// point, e.g. "2024-05-06 07:08:09.012".
[[nodiscard]] std::string format_log_timestamp();
[[nodiscard]] std::string format_log_timestamp(LogClock::time_point when);

// RFC 3339 with the numeric local offset, e.g. "2024-05-06T07:08:09.500+08:00"
// or "2024-05-06T07:08:09+00:00": the fraction is left out when zero, else
// written with 3, 6 or 9 digits, the fewest that hold it exactly.
[[nodiscard]] std::string local_rfc3339(LogClock::time_point when);

}  // namespace quelt
