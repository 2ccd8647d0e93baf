/*
 * Replaces a group's saved node choice while holding the group-selections lock, so concurrent
 * recordings cannot interleave their load and save and lose an entry.
 */
#include "core/group_selection_record.h"

#include <string>

#include "core/quelt_core.h"
#include "platform/ascii_text.h"

namespace quelt {

std::expected<void, CoreError> record_group_selection(QueltCore& core, std::string_view group,
                                                      std::string_view node) {
  const auto held = lock_recover(core.statics().group_selections, kGroupSelectionsLockName);
  GroupSelections selections = core.group_state().load_group_selections(core);
  // Removing entries regardless of ASCII case leaves at most one entry for the group after the
  // insert.
  std::erase_if(selections, [&](const auto& entry) { return ascii::iequals(entry.first, group); });
  selections.emplace(std::string(group), std::string(node));
  return core.group_state().save_group_selections(core, selections);
}

}  // namespace quelt
