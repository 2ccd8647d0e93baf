/*
 * Finds the custom exit an engine start uses. ensure_custom_exits_loaded fills the session from
 * the store only while it still holds the empty list and no selection.
 * resolve_selected_custom_exit then picks the selected entry out of the list's JSON.
 */
#include "core/lifecycle/custom_exit_choice.h"

#include "core/quelt_core.h"
#include "exits/custom_exit_store.h"
#include "platform/json.h"

namespace quelt {

void ensure_custom_exits_loaded(QueltCore& core) {
  {
    const auto session = lock_recover(core.session, "session");
    if (session->custom_exits_json != "[]" || session->custom_exit_selected != -1) return;
  }
  (void)exits::load_custom_exits(core.data_dir(), core.session);
}

std::optional<exits::CustomExit> resolve_selected_custom_exit(const EngineSession& session) {
  if (!session.custom_exit_enabled || session.custom_exit_selected < 0) return std::nullopt;
  auto list = json::parse(session.custom_exits_json);
  if (!list || !list->is_array()) return std::nullopt;
  const auto index = static_cast<std::size_t>(session.custom_exit_selected);
  // An index equal to the size gives none: index 2 of a two-entry list fails here.
  if (index >= list->size()) return std::nullopt;
  return exits::CustomExit::from_json(json::dump((*list)[index]));
}

}  // namespace quelt
