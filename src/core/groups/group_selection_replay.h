#pragma once
// Applying the saved proxy-group choices to the engine again after a start
// or a hot reload (replay), and dropping saved choices that can no longer
// apply (cleanup). While the remote-rule breaker is tripped, groups the
// engine lacks may only be missing for the time being (they come from
// remote rules), so their choices are kept.
//
// Both block the calling thread while their requests run on the core's
// runtime; never call them from one of its tasks. Neither takes the engine
// manager's lock (the engine start holds it around both). The session cell
// is held only to read the control API port; the group_selections lock
// only around the store's read-modify-write.

#include <cstdint>
#include <expected>

#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// Sends one PUT per saved choice, within the replay budget (checked before
// each choice). A choice saved under a main-group alias that the engine
// refuses is retried under the main group's present name and moved there
// on success; a choice whose group the engine answers 404 for is removed
// (unless the breaker is tripped); every other failure keeps the choice for
// the next start, and so does a spent budget. Returns the number applied.
// Error: internal_lock_poisoned (the session cell; nothing sent).
[[nodiscard]] std::expected<std::uint32_t, CoreError> replay_group_selections(QueltCore& core);

// Compares the saved choices with list_proxy_groups: drops a choice whose
// member is not in its group's list, a main-group alias choice whose member
// is in no group's list, and a choice for a group not listed (kept while
// the breaker is tripped). Does nothing when the snapshot is "empty".
// Returns the number dropped. Errors: list_proxy_groups' and
// save_group_selections'.
[[nodiscard]] std::expected<std::uint32_t, CoreError> cleanup_group_selections(QueltCore& core);

}  // namespace quelt
