#pragma once
// The logged-in user's subscription from the panel, through the panel
// request routing, and the short fingerprint of a subscription token.
//
// Synchronous; never from a worker of the core's runtime.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core_error.h"
#include "panel/panel_client.h"
#include "panel/panel_records.h"

namespace quelt {

class QueltCore;

// The panel's answer, or the routing's or the panel's failure
// ("panel_subscription_failed" by default; "config_session_parse_failed"
// for a broken Session, without a request). On success a non-empty plan
// name (plan_name when present, even empty, else the plan's name) is
// written into the cached_user_info record, whose keys then come out
// sorted; a poisoned cell skips that silently.
[[nodiscard]] std::expected<panel::SubscriptionInfo, CoreError> panel_get_subscription(
    QueltCore& core, std::string_view session_json);

// The routing's operation: the kind's subscription call for `session`.
[[nodiscard]] std::expected<panel::SubscriptionInfo, CoreError> subscription_operation(
    QueltCore& core, const panel::Session& session, const panel::PanelClient& client);

// The plan name an answer states: plan_name when present (an empty one hides
// the plan's name), else the plan's name.
[[nodiscard]] std::optional<std::string> subscription_plan_name(
    const panel::SubscriptionInfo& info);

// sha256_hex8 of "token:" and the trimmed token.
[[nodiscard]] std::string token_fingerprint(std::string_view token);

}  // namespace quelt
