#pragma once
// The JSON form of a panel account's user information, as the core hands it
// to front ends: one compact object with the UserInfo fields in declaration
// order; an absent optional is null, except the last five (gift_amount and
// the four notification switches), whose keys are left out when absent.
// expire_time is RFC 3339 UTC ("2030-01-02T03:04:05Z").

#include <string>

#include "panel/panel_records.h"

namespace quelt {

[[nodiscard]] std::string user_info_to_json(const panel::UserInfo& info);

}  // namespace quelt
