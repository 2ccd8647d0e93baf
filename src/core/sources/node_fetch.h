#pragma once
// The node list a front end shows: the one core operation that puts the
// main subscription and the extra sources together. It works out the main
// subscription's candidate URLs (panel and settings), encrypts those on the
// operator's API hosts for its middleware, downloads the main subscription
// (direct channel only, within the subscription budget, the owner-bound
// cache as fallback), writes the node rates in and merges the extra
// sources. The result is the node-list envelope as compact JSON text; the
// node array of a successful list is kept in the last_nodes_json cell.
//
// It decides what stands in for a missing source: a session the panel
// rejects ("panel_auth_invalid" unless an extra source is active), a panel
// that does not answer (the cached subscription), a failed download (the
// extra sources when they give nodes or a replace-all verdict), and no
// candidate at all ("sub_fetch_fallback_missing" unless an extra source is
// active).
//
// Synchronous: blocks the calling thread (never a task of the core's
// runtime) while the network work runs on the core's runtime. Cells are
// taken one at a time and never across a request. Every log line carries
// the field method="fetch_nodes_for_ui".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/session/sspanel_settings.h"
#include "core/sources/subscription_candidates.h"
#include "foundation/core_error.h"

namespace quelt {

class QueltCore;
struct AppSettings;

// The envelope text, or the failure. `session_json` is the front end's
// Session JSON (blank or unreadable: no panel); `settings` the app settings
// the loader returned.
[[nodiscard]] std::expected<std::string, CoreError> fetch_nodes_for_ui(
    QueltCore& core, std::string_view session_json, const AppSettings& settings);

// The envelope with rates and extra sources applied (downloading for real);
// a non-empty node array of it replaces last_nodes_json. Never fails.
[[nodiscard]] std::string finish_node_envelope(QueltCore& core, std::string_view text,
                                               std::string_view session_json);

// `tmpl` with its "{version}" filled from the identity's app version.
[[nodiscard]] std::string fill_version_from_app_version(QueltCore& core, std::string_view tmpl);

// A copy of the cached_sspanel_subscription cell.
[[nodiscard]] std::optional<SspanelSubscriptionConfig> read_cached_sspanel_subscription(
    QueltCore& core);

// The settings' share of the candidate search; the SSPanel subscription
// section from `settings` when they carry one, else `cached`.
[[nodiscard]] CandidateInputs build_candidate_inputs(
    const AppSettings& settings, std::optional<SspanelSubscriptionConfig> cached);

}  // namespace quelt
