#pragma once
// The core's own proxy-group state: the saved group selections on disk,
// their cleanup and replay around engine starts, the remote rule refresh
// and its breaker record. The default group-state seam
// of every core.

#include "core/group_state_seam.h"

namespace quelt {

class CoreGroupState final : public GroupStateSeam {
 public:
  void refresh_remote_rules(QueltCore& core) override;
  std::expected<std::size_t, CoreError> cleanup_group_selections(QueltCore& core) override;
  std::expected<std::size_t, CoreError> replay_group_selections(QueltCore& core) override;
  GroupSelections load_group_selections(QueltCore& core) override;
  std::expected<void, CoreError> save_group_selections(QueltCore& core,
                                                       const GroupSelections& selections) override;
  fs::Result<void> remove_remote_rules_disabled_file(
      const std::filesystem::path& data_root) override;
  void persist_remote_rules_disabled(QueltCore& core,
                                     const std::optional<std::string>& reason) override;
};

}  // namespace quelt
