#include "panel/panel_telemetry.h"

#include <atomic>
#include <utility>

namespace quelt::panel {
namespace {

// The one process-wide slot: the error-report scope it stands for is itself
// process-wide.
std::atomic<std::shared_ptr<PanelTelemetry>>& slot() {
  static std::atomic<std::shared_ptr<PanelTelemetry>> installed;
  return installed;
}

}  // namespace

void set_panel_telemetry(std::shared_ptr<PanelTelemetry> telemetry) {
  slot().store(std::move(telemetry));
}

std::shared_ptr<PanelTelemetry> panel_telemetry() { return slot().load(); }

}  // namespace quelt::panel
