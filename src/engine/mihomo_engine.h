#pragma once
// The mihomo adapter: a small handle to the engine's shared state
// (engine_shared_state.h), and its start.
//
// The start turns one EngineStartParams into a running engine whose control
// API answers: it prepares directories and geodata, clears stale engines and
// busy ports, then launches. The normal launch spawns the engine as a child
// that reads the configuration document from its standard input (no copy of
// it stays on disk), checks it is alive after a pause, with up to five
// attempts, then waits for the control API and checks the ports belong to
// it. A TUN start launches by the effective user id: as root directly
// (root_direct_launch.h), otherwise through the helper script under sudo
// (tun_helper_launch.h).
//
// Thread-safety: the handle may be copied to any thread; every field access
// goes through the shared state's lock.
//
// Lifetime: the monitors keep the shared state itself alive while they run,
// so the handles own the engine: when the last copy goes without a stop, an
// attached engine child is killed and reaped (a detached one keeps running,
// by design).

#include <expected>
#include <memory>

#include "engine/engine_error.h"
#include "engine/engine_shared_state.h"
#include "engine/engine_start_params.h"

namespace quelt::engine {

struct EngineContext;

class MihomoEngine {
 public:
  // A fresh shared state: no child, no output, no last start, Idle.
  MihomoEngine() : owner_(std::make_shared<Owner>()) {}

  const SharedEngineRef& shared() const { return owner_->shared; }

  // Blocks the calling task for as long as the start takes (many seconds).
  // Success: a child is alive, the state is Running and, with a control
  // port, the control API answered and the port gate passed.
  [[nodiscard]] std::expected<void, EngineError> start(const EngineContext& context,
                                                       const EngineStartParams& params) const;

 private:
  // Shared by the copies of one handle; its end drops the engine child.
  struct Owner {
    Owner() = default;
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner();

    SharedEngineRef shared = std::make_shared<SharedEngine>();
  };

  std::shared_ptr<Owner> owner_;
};

}  // namespace quelt::engine
