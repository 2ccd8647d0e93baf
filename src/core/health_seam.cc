#include "core/health_seam.h"

#include <mutex>

#include "core/quelt_core.h"
#include "core/standby/standby_engine.h"

namespace quelt {

void HealthSeam::delete_fault_notice(QueltCore& core, std::string_view /*reason*/) {
  *lock_recover(core.node_fault_notice, "node_fault_notice") = std::nullopt;
}

std::expected<std::uint16_t, CoreError> HealthSeam::ensure_test_engine(
    QueltCore& core, const std::optional<std::string>& nodes_json) {
  record_standby_use(core.statics());
  // A first look without the lock; start_standby_engine looks again under it.
  if (auto reusable = reusable_test_engine_port(core, nodes_json)) return *reusable;
  std::lock_guard lifecycle(core.statics().engine_lifecycle_lock);
  return start_standby_engine(core, nodes_json);
}

}  // namespace quelt
