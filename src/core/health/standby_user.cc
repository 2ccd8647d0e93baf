/*
 * Keeps the standby state's busy count and last-use time in step with each registration's
 * lifetime; both change under the state lock.
 */
#include "core/health/standby_user.h"

#include <chrono>
#include <limits>
#include <utility>

#include "core/core_statics.h"

namespace quelt {
namespace {

// last_use only moves while a standby engine is active.
void mark_standby_use(StandbyState& standby) {
  if (standby.active) standby.last_use = std::chrono::steady_clock::now();
}

}  // namespace

StandbyUserRegistration::StandbyUserRegistration(CoreStatics& statics) : statics_(&statics) {
  auto standby = statics.standby_state.lock_plain();
  // busy stops at the uint32 maximum instead of wrapping.
  if (standby->busy < std::numeric_limits<std::uint32_t>::max()) ++standby->busy;
  mark_standby_use(*standby);
}

StandbyUserRegistration::StandbyUserRegistration(StandbyUserRegistration&& other) noexcept
    : statics_(std::exchange(other.statics_, nullptr)) {}

StandbyUserRegistration::~StandbyUserRegistration() {
  if (statics_ == nullptr) return;
  auto standby = statics_->standby_state.lock_plain();
  // busy never goes below 0.
  if (standby->busy > 0) --standby->busy;
  mark_standby_use(*standby);
}

StandbyUserRegistration register_standby_user(CoreStatics& statics) {
  return StandbyUserRegistration(statics);
}

}  // namespace quelt
