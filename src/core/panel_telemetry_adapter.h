#pragma once
// The panel request core's telemetry, carried to the core's telemetry slot:
// tags, extra values and breadcrumbs land on the calling thread's scope.
// Installed with panel::set_panel_telemetry when the core is created.

#include <memory>

#include "panel/panel_telemetry.h"

namespace quelt {

class TelemetryGuard;

// An adapter over `telemetry`, which must outlive it.
[[nodiscard]] std::shared_ptr<panel::PanelTelemetry> make_panel_telemetry_adapter(
    TelemetryGuard& telemetry);

}  // namespace quelt
