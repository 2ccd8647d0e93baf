#pragma once
// Readers of the SSPanel "/getuserinfo" reply shared by the user information
// and the subscription (the operations themselves are SSPanelClient's).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.h"

namespace quelt::panel {

// The subscription token of the reply's "info": the first of
// info.ssrSubToken, info.user.ssrSubToken, info.subInfo.subToken,
// info.subInfo.sub_token, info.user.token, info.user.passwd that is text,
// not blank and not a session cookie; trimmed. Empty when none is.
[[nodiscard]] std::string sspanel_sub_token(const json::Value& info);

// Unix seconds of a panel date-time: a text "%Y-%m-%d %H:%M:%S" read as
// UTC+08:00 wall-clock time, or a non-zero integer taken as Unix seconds.
// None for 0, an empty or malformed text, a float or anything else.
[[nodiscard]] std::optional<std::int64_t> parse_panel_datetime(const json::Value& value);

}  // namespace quelt::panel
