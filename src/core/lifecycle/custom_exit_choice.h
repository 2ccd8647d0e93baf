#pragma once
// The custom exit an engine start uses: the selected entry of the session's
// custom exit list, when the custom exit switch is on. The list is loaded
// from the custom exit store on first need.

#include <optional>

#include "core/engine_session.h"
#include "exits/custom_exit.h"

namespace quelt {

class QueltCore;

// When the session still holds nothing from the store (custom_exits_json
// exactly "[]" and custom_exit_selected -1), reads the store into it; its
// outcome is not looked at. The session lock is not held while reading.
void ensure_custom_exits_loaded(QueltCore& core);

// None unless custom_exit_enabled and custom_exit_selected >= 0; then the
// list entry at that index read as a CustomExit (none when the list is no
// JSON array, the index is past its end or the entry is no valid exit).
[[nodiscard]] std::optional<exits::CustomExit> resolve_selected_custom_exit(
    const EngineSession& session);

}  // namespace quelt
