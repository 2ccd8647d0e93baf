#pragma once
// The front end's seams filled from the core, for callers that must keep
// the core alive themselves: the engine stop of the Ctrl+C handler and the
// menu, and the update signature check with the key the build carries.

#include <memory>

#include "cli/commands/self_update.h"
#include "cli/engine/core_engine_stop.h"
#include "core/quelt_core.h"

namespace quelt::cli {

// FacadeEngineStop that holds its own strong handle on the core, released
// with the object.
class HeldCoreEngineStop final : public CoreEngineStop {
 public:
  explicit HeldCoreEngineStop(CoreHandle core) : core_(std::move(core)), stop_(*core_) {}
  ~HeldCoreEngineStop() override;
  HeldCoreEngineStop(const HeldCoreEngineStop&) = delete;
  HeldCoreEngineStop& operator=(const HeldCoreEngineStop&) = delete;

  [[nodiscard]] std::expected<void, CoreError> stop_engine() override {
    return stop_.stop_engine();
  }
  void stop_standby_engine() override { stop_.stop_standby_engine(); }
  [[nodiscard]] engine::EngineSpawns shut_engine_spawns() override {
    return stop_.shut_engine_spawns();
  }
  [[nodiscard]] engine::EngineSpawns engine_spawns_so_far() override {
    return stop_.engine_spawns_so_far();
  }

 private:
  CoreHandle core_;
  FacadeEngineStop stop_;  // borrows *core_
};

// update_public_key and verify_update_signature of the core.
UpdateSignatureCheck core_update_signature_check();

}  // namespace quelt::cli
