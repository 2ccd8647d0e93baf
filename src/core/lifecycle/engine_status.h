#pragma once
// The engine's state as the front end sees it: the engine manager's state,
// with the standby test engine told apart from a connection the user made,
// and an engine in error carried as a core error code, its parameters and a
// detail text. Only Running counts as connected.

#include <string>
#include <vector>

#include "engine/engine_state.h"

namespace quelt {

class QueltCore;

struct EngineStatus {
  enum class Kind { Idle, Starting, Running, Stopping, Standby, Error };

  Kind kind = Kind::Idle;
  // Error only: a CoreError code, the parameters of its message, and the
  // adapter failure as text ("process_died(code=-9)").
  std::string code{};
  std::vector<std::string> params{};
  std::string detail{};

  bool operator==(const EngineStatus&) const = default;
};

// The status for an engine manager state; `standby_active` turns Running
// into Standby.
[[nodiscard]] EngineStatus engine_status_from_state(const engine::EngineState& state,
                                                    bool standby_active);

// Asks the engine manager (read lock held throughout, then standby_state
// once). Never fails. Must not be called from a task of the core's runtime,
// nor while the caller holds the engine manager lock.
[[nodiscard]] EngineStatus engine_status(QueltCore& core);

}  // namespace quelt
