#pragma once
// What the panel's account data says about a subscription that gave no
// node: the plan has run out, or its traffic is used up. Pure.

#include <chrono>
#include <optional>
#include <string_view>

namespace quelt::cli {

// The error table's code for the account's state in `user_info_json` (the
// core's UserInfo JSON) at `now`: "sub_expired" when its `expire_time`, an
// RFC 3339 date-time, lies before `now`; else "sub_traffic_exhausted" when
// it has a traffic allowance (`total_traffic` above 0) and `used_traffic`
// has reached it; none otherwise, also for text that is not such an object.
[[nodiscard]] std::optional<std::string_view> account_limit_code(
    std::string_view user_info_json, std::chrono::system_clock::time_point now);

}  // namespace quelt::cli
