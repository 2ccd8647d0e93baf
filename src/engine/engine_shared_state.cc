#include "engine/engine_shared_state.h"

#include <utility>

namespace quelt::engine {

std::optional<process::Child> settle_dead_child(EngineShared& shared, std::int32_t exit_code) {
  if (!shared.state.is_error()) {
    shared.state = EngineState::failed(AdapterError::process_died(exit_code));
  }
  return std::exchange(shared.child, std::nullopt);
}

SharedEngine::Locked SharedEngine::lock() {
  // Without a stop token the wait can only end with the lock: the slot is
  // never closed.
  auto guard = mu_.lock();
  return Locked(std::move(*guard), &shared_);
}

std::expected<SharedEngine::Locked, runtime::WaitError> SharedEngine::lock(std::stop_token stop) {
  auto guard = mu_.lock(std::move(stop));
  if (!guard) return std::unexpected(guard.error());
  return Locked(std::move(*guard), &shared_);
}

std::optional<SharedEngine::Locked> SharedEngine::try_lock() {
  auto guard = mu_.try_lock();
  if (!guard) return std::nullopt;
  return Locked(std::move(*guard), &shared_);
}

}  // namespace quelt::engine
