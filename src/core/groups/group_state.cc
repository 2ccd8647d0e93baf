#include "core/groups/group_state.h"

#include "core/groups/group_selection_replay.h"
#include "core/groups/group_selection_store.h"

namespace quelt {

// The remote rule refresh lands with the remote rule store.
void CoreGroupState::refresh_remote_rules(QueltCore& /*core*/) {}

std::expected<std::size_t, CoreError> CoreGroupState::cleanup_group_selections(QueltCore& core) {
  auto removed = quelt::cleanup_group_selections(core);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return *removed;
}

std::expected<std::size_t, CoreError> CoreGroupState::replay_group_selections(QueltCore& core) {
  auto applied = quelt::replay_group_selections(core);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return *applied;
}

GroupSelections CoreGroupState::load_group_selections(QueltCore& core) {
  return quelt::load_group_selections(core);
}

std::expected<void, CoreError> CoreGroupState::save_group_selections(
    QueltCore& core, const GroupSelections& selections) {
  return quelt::save_group_selections(core, selections);
}

// The breaker record lands with the remote rule store.
fs::Result<void> CoreGroupState::remove_remote_rules_disabled_file(
    const std::filesystem::path& /*data_root*/) {
  return {};
}

// The breaker record lands with the remote rule store.
void CoreGroupState::persist_remote_rules_disabled(QueltCore& /*core*/,
                                                   const std::optional<std::string>& /*reason*/) {}

}  // namespace quelt
