#pragma once
// The node-list envelope's last step: the panel's rate multipliers written
// into the main subscription's nodes (by exact name), then the extra
// sources merged in (extra_sub_merge.h) and the outcome put into the
// envelope (nodes_json, node_count, replace_all, replace_all_empty,
// failed_sources, failed_source_names; replace mode without user nodes
// also success false, error "" and error_code "sub_replace_all_empty").
//
// Never fails: every inner failure returns the best text reached so far.
// Synchronous on the caller's thread (never a task of the core's runtime):
// the rate refresh and the downloads block it. Cells are taken one at a
// time and released before any network work.

#include <string>
#include <string_view>

#include "core/sources/extra_sub_merge.h"

namespace quelt {

class QueltCore;

// The envelope `text` with rates applied and extra sources merged, written
// as compact JSON with sorted keys; `text` itself when there was nothing to
// change; the bare merged node array when `text` does not read as JSON.
[[nodiscard]] std::string apply_extra_subs_and_rates(QueltCore& core, std::string_view text,
                                                     std::string_view session_json,
                                                     const ExtraSourceFetch& fetch);

// Whether any extra source is switched on: an enabled operator source with
// a URL in an enabled section, or (with the userSubscription switch on, or
// in guest mode) an enabled entry in a readable user store.
[[nodiscard]] bool extra_subs_active(QueltCore& core);

// Whether the user's subscriptions replace the main one: the switch on, a
// readable store whose strategy is "replaceAll" and an enabled entry.
[[nodiscard]] bool user_sub_replace_all(QueltCore& core);

}  // namespace quelt
