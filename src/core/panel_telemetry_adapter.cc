/*
 * Adapts the panel library's telemetry interface onto the core's TelemetryGuard. Tags and extras
 * pass straight through, and breadcrumbs are rebuilt as sentry breadcrumbs.
 */
#include "core/panel_telemetry_adapter.h"

#include <string>

#include "log/telemetry.h"

namespace quelt {
namespace {

// Holds a reference to the guard, so the guard must outlive every shared owner of the adapter.
class GuardPanelTelemetry final : public panel::PanelTelemetry {
 public:
  explicit GuardPanelTelemetry(TelemetryGuard& telemetry) : telemetry_(telemetry) {}

  void set_tag(std::string_view name, std::string_view value) override {
    telemetry_.set_tag(name, value);
  }
  void set_extra(std::string_view name, const json::Value& value) override {
    telemetry_.set_extra(name, value);
  }
  void add_breadcrumb(std::string_view category, std::string_view type, std::string_view message,
                      panel::BreadcrumbLevel level) override {
    sentry::Breadcrumb crumb;
    crumb.type = std::string(type);
    crumb.category = std::string(category);
    // Only two levels come out: Error stays Error, and every other panel level becomes Warning.
    crumb.level = level == panel::BreadcrumbLevel::Error ? sentry::Level::Error
                                                         : sentry::Level::Warning;
    crumb.message = std::string(message);
    telemetry_.add_breadcrumb(std::move(crumb));
  }

 private:
  TelemetryGuard& telemetry_;
};

}  // namespace

std::shared_ptr<panel::PanelTelemetry> make_panel_telemetry_adapter(TelemetryGuard& telemetry) {
  // The shared pointer keeps the adapter alive, but not the guard it refers to.
  return std::make_shared<GuardPanelTelemetry>(telemetry);
}

}  // namespace quelt
