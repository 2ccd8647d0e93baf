#pragma once
// The core's side of an engine stop (CoreEngineStop) over the core facade:
// its formal engine stop, its standby clean-up and its engine spawn gate.
// Borrows the core, which must outlive the object.

#include <expected>

#include "cli/engine/engine_stop.h"

namespace quelt {
class QueltCore;
}

namespace quelt::cli {

class FacadeEngineStop final : public CoreEngineStop {
 public:
  explicit FacadeEngineStop(QueltCore& core) : core_(core) {}

  // engine_stop_entry.
  [[nodiscard]] std::expected<void, CoreError> stop_engine() override;
  // cleanup_standby_engine.
  void stop_standby_engine() override;
  // The core's engine spawn gate, shut.
  [[nodiscard]] engine::EngineSpawns shut_engine_spawns() override;
  // What went through the core's engine spawn gate so far.
  [[nodiscard]] engine::EngineSpawns engine_spawns_so_far() override;

 private:
  QueltCore& core_;
};

}  // namespace quelt::cli
