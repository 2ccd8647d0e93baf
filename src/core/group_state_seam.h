#pragma once
// What the engine lifecycle needs from the proxy-group state and the remote
// rule snapshots: the remote rule refresh before a start, the saved group
// selections (cleanup, replay, load, save), and the marker file through
// which other processes see a tripped remote-rule breaker. The core holds
// one, set through the creation options; the default is the core's own
// (CoreGroupState, core/groups/group_state.h). The methods of this base do
// nothing, count 0, load an empty map and succeed.
//
// The engine start calls refresh, cleanup and replay while it holds the
// engine manager's write lock: an implementation must never take that lock
// (engine_status and engine_stop do; our_engine_api_port does not).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "foundation/core_error.h"
#include "platform/fs.h"

namespace quelt {

class QueltCore;

// Group name -> node name.
using GroupSelections = std::map<std::string, std::string>;

class GroupStateSeam {
 public:
  virtual ~GroupStateSeam() = default;

  // Rebuilds and publishes the remote rule snapshot; its outcome is not
  // looked at.
  virtual void refresh_remote_rules(QueltCore& /*core*/) {}
  // Drops saved selections whose node is no longer offered; the count
  // removed.
  virtual std::expected<std::size_t, CoreError> cleanup_group_selections(QueltCore& /*core*/) {
    return 0;
  }
  // Re-applies the saved selections to the running engine; the count
  // applied.
  virtual std::expected<std::size_t, CoreError> replay_group_selections(QueltCore& /*core*/) {
    return 0;
  }
  // The saved selections; never fails (damaged content reads as empty).
  virtual GroupSelections load_group_selections(QueltCore& /*core*/) { return {}; }
  virtual std::expected<void, CoreError> save_group_selections(
      QueltCore& /*core*/, const GroupSelections& /*selections*/) {
    return {};
  }
  // Deletes the remote-rules-disabled marker of `data_root`; a missing file
  // is a success.
  virtual fs::Result<void> remove_remote_rules_disabled_file(
      const std::filesystem::path& /*data_root*/) {
    return {};
  }
  // The remote-rule breaker's hook: records (a reason) or removes (none)
  // the marker file. Reached through the registered core.
  virtual void persist_remote_rules_disabled(QueltCore& /*core*/,
                                             const std::optional<std::string>& /*reason*/) {}
};

}  // namespace quelt
