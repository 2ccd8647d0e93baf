#pragma once
// The logged-in user's account data from the panel, through the panel
// request routing, with two caches in core cells:
//  - panel_user_info_burst_cache: the last user-info JSON and when it was
//    fetched (the core's monotonic clock); a call less than 500 ms later is
//    answered from it without a request, whatever Session it passes (one
//    account per core; the logout empties it);
//  - cached_user_info: the account record other parts read without a
//    request, merged from the Session and every fetched user info, rebuilt
//    from empty when the e-mail (else the uuid) shows another account.
//
// Synchronous; never from a worker of the core's runtime. The two cells are
// never held together, nor during the request.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/core_error.h"
#include "panel/panel_client.h"
#include "panel/panel_records.h"

namespace quelt {

class QueltCore;

inline constexpr std::chrono::milliseconds kUserInfoBurstWindow{500};

// The UserInfo JSON (core/session/user_info_json.h), or the routing's or
// the panel's failure ("panel_user_info_failed" by default);
// "config_session_parse_failed" for a broken Session unless the burst cache
// answered first. A failure changes neither cell.
[[nodiscard]] std::expected<std::string, CoreError> panel_get_user_info(
    QueltCore& core, std::string_view session_json);

// The routing's operation: the kind's user-info call for `session` on
// `client`, written as UserInfo JSON.
[[nodiscard]] std::expected<std::string, CoreError> user_info_operation(
    QueltCore& core, const panel::Session& session, const panel::PanelClient& client);

// The merge of one fetched user info (`user_info_json`) and the Session's
// token and panel_url into the account record `cached` (text; anything but
// a JSON object counts as empty). Returns the new record, compact with
// sorted keys.
[[nodiscard]] std::string merge_cached_user_info(std::string_view cached,
                                                 std::string_view session_json,
                                                 std::string_view user_info_json);

}  // namespace quelt
