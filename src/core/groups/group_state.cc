/*
 * CoreGroupState's methods forward each call to the free functions of the group modules, so the
 * core reaches replay, cleanup, the selection store, remote-rule refresh and the breaker file
 * through one object. The replay and cleanup counts widen from std::uint32_t to std::size_t, and
 * errors pass through unchanged.
 */
#include "core/groups/group_state.h"

#include "core/groups/group_selection_replay.h"
#include "core/groups/group_selection_store.h"
#include "core/groups/remote_rule_refresh.h"
#include "core/groups/remote_rules_breaker_file.h"

namespace quelt {

// The qualified name calls the free function; an unqualified call here would find this member
// first and recurse.
void CoreGroupState::refresh_remote_rules(QueltCore& core) { quelt::refresh_remote_rules(core); }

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

fs::Result<void> CoreGroupState::remove_remote_rules_disabled_file(
    const std::filesystem::path& data_root) {
  return quelt::remove_remote_rules_disabled_file(data_root);
}

void CoreGroupState::persist_remote_rules_disabled(QueltCore& core,
                                                   const std::optional<std::string>& reason) {
  quelt::persist_remote_rules_disabled(core, reason);
}

}  // namespace quelt
