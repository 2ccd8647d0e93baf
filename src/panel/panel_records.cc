#include "panel/panel_records.h"

namespace quelt::panel {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// The date range the records' date-times can carry.
constexpr std::int64_t kMinUnix = days_from_civil(-262144, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kMaxUnix =
    days_from_civil(262143, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

}  // namespace

std::optional<UtcTime> utc_from_unix(std::int64_t unix_seconds) {
  if (unix_seconds < kMinUnix || unix_seconds > kMaxUnix) return std::nullopt;
  return UtcTime(std::chrono::seconds(unix_seconds));
}

}  // namespace quelt::panel
