#pragma once
// The engine's proxy groups as front ends list them (list_proxy_groups),
// from the first source that answers: the burst cache while it is younger
// than the burst window, the engine's control API within the snapshot
// request limit, the group cache file, else an empty snapshot. A live list
// is saved to the cache file; the user's saved choices are applied to live
// and cached lists alike.
//
// list_proxy_groups blocks the calling thread while its request runs on the
// core's runtime; never call it from one of the runtime's tasks. It holds
// no lock across the request or the file work. Its log lines carry the
// field method = "list_proxy_groups".

#include <expected>
#include <vector>

#include "core/group_state_seam.h"
#include "core/groups/proxy_group_ui.h"
#include "foundation/core_error.h"
#include "platform/json.h"

namespace quelt {

class QueltCore;

// Error: internal_lock_poisoned (the session cell is poisoned; nothing else
// was done). A fresh burst cache answers before the session is looked at.
[[nodiscard]] std::expected<ProxyGroupSnapshot, CoreError> list_proxy_groups(QueltCore& core);

// The live snapshot of a proxies document: one record per entry of a group
// type, in display order, the main group marked; no saved choices applied.
// A document without a "proxies" object gives no groups.
[[nodiscard]] ProxyGroupSnapshot build_live_snapshot(const json::Value& document);

// 0 for url-test and urltest, 100 for select and selector, 200 for any
// other type (lowercased first).
[[nodiscard]] std::int32_t group_display_order(std::string_view type);

// Stable: display order ascending, then name in byte order.
void sort_proxy_groups(std::vector<ProxyGroupUi>& groups);

// Marks each group whose saved member (under its own name, or for a
// main-group alias without one, under the first main-group candidate
// saved) is one of its members: `now` becomes that member and
// is_user_selected true. Others stay as they are.
void mark_user_selected_groups(std::vector<ProxyGroupUi>& groups,
                               const GroupSelections& selections);

// Puts a copy of the snapshot, with the core's monotonic now, into the
// burst cache; does nothing for a snapshot without groups.
void store_burst_cache(QueltCore& core, const ProxyGroupSnapshot& snapshot);

}  // namespace quelt
