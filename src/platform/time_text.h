#pragma once
// Date-time texts that peers send or expect: RFC 3339 date-times and the
// numeric UTC offset of the local time zone. Pure (the local offset reads
// the process's time zone) and thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::time_text {

// An RFC 3339 date-time ("2030-01-02T03:04:05.5+08:00", "...Z"); date and
// time may also be separated by a lower-case "t" or a space, and "z" may
// stand for "Z". A second of 60 is read as the next second; a date that
// does not exist, a missing offset or anything after it gives nothing, and
// so does an instant the system clock cannot hold (before 1678 or after
// 2261).
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_rfc3339(
    std::string_view text);

// The same text's Unix time in whole seconds, rounded down, for every year
// from 0000 to 9999.
[[nodiscard]] std::optional<std::int64_t> parse_rfc3339_unix_seconds(std::string_view text);

// The instant's Unix time in whole seconds, rounded down.
[[nodiscard]] std::int64_t unix_seconds(std::chrono::system_clock::time_point when);

// An offset east of UTC as "%:z" writes it: sign, two-digit hours, colon,
// two-digit minutes ("+08:00", "-05:30", "+00:00"). Seconds are dropped.
[[nodiscard]] std::string utc_offset_text(long offset_seconds);

// The local time zone's offset at `when`, as utc_offset_text writes it.
[[nodiscard]] std::string local_utc_offset(std::chrono::system_clock::time_point when);

}  // namespace quelt::time_text
