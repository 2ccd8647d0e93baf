#pragma once
// Where the panel request core leaves the record of the last failed panel
// request: tags, extra values and breadcrumbs on the error-report client's
// current scope. The panel module does not own that client; whoever does
// (the core, at start-up) installs an adapter with set_panel_telemetry().
// Until one is installed the calls do nothing, as a scope change does while
// no telemetry client is active.
//
// Thread-safe: the adapter is swapped and used under a lock-free shared
// pointer; an adapter must itself accept calls from any thread.

#include <memory>
#include <string_view>

#include "platform/json.h"

namespace quelt::panel {

enum class BreadcrumbLevel { Warning, Error };

class PanelTelemetry {
 public:
  virtual ~PanelTelemetry() = default;
  virtual void set_tag(std::string_view name, std::string_view value) = 0;
  virtual void set_extra(std::string_view name, const json::Value& value) = 0;
  // The breadcrumb's time is the moment of the call.
  virtual void add_breadcrumb(std::string_view category, std::string_view type,
                              std::string_view message, BreadcrumbLevel level) = 0;
};

// Installs the adapter (nullptr removes it).
void set_panel_telemetry(std::shared_ptr<PanelTelemetry> telemetry);
// The installed adapter, or nullptr.
[[nodiscard]] std::shared_ptr<PanelTelemetry> panel_telemetry();

}  // namespace quelt::panel
