#pragma once
// What the engine lifecycle needs from node testing and health: the
// node-select marker and the node fault notice around a node choice, the
// notice's removal after a stop, and the test engine of the delay tests.
// The core holds one, set through the creation options.
//
// This base writes no marker and knows no notice (delete_fault_notice only
// empties the core's notice cell); the core's default is CoreHealth
// (core/health/core_health.h), which keeps both in the data root. The
// base's ensure_test_engine reuses a running test engine when possible and
// otherwise starts the standby engine under engine_lifecycle_lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

class HealthSeam {
 public:
  virtual ~HealthSeam() = default;

  // Writes the select marker {group, node, now} under node_switch_lock and
  // returns the current fault notice's node when it names another node
  // (and the group is absent or the main group); otherwise none. `api_port`:
  // the control API that tells the main group, when the caller knows it.
  virtual std::optional<std::string> write_select_marker(
      QueltCore& /*core*/, std::optional<std::string_view> /*group*/, std::string_view /*node*/,
      std::optional<std::uint16_t> /*api_port*/) {
    return std::nullopt;
  }
  // After a successful choice: clears the notice when it still names
  // `notice_node`, with the reason "user_selected_other".
  virtual void note_user_selected_other(QueltCore& /*core*/,
                                        const std::optional<std::string>& /*notice_node*/) {}
  // Empties the core's notice cell and removes the notice file. Called with
  // node_switch_lock held.
  virtual void delete_fault_notice(QueltCore& core, std::string_view reason);
  // The control API port of a test engine for `nodes_json`.
  virtual std::expected<std::uint16_t, CoreError> ensure_test_engine(
      QueltCore& core, const std::optional<std::string>& nodes_json);
};

}  // namespace quelt
