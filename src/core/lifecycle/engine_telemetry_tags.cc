/*
 * Keeps the telemetry scope's engine tags in step with the engine's life: a start writes its type,
 * version, mode, TUN flag and ports and adds a breadcrumb, and a stop flips engine.running back to
 * "false" with a "stopped" breadcrumb. Both do nothing while telemetry is not initialised.
 */
#include "core/lifecycle/engine_telemetry_tags.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "log/telemetry.h"

namespace quelt {
namespace {

void add_engine_breadcrumb(TelemetryGuard& telemetry, std::string message) {
  sentry::Breadcrumb crumb;
  crumb.type = "default";
  crumb.category = "engine";
  crumb.level = sentry::Level::Info;
  crumb.message = std::move(message);
  telemetry.add_breadcrumb(std::move(crumb));
}

}  // namespace

void set_engine_telemetry_tags(TelemetryGuard& telemetry, const EngineTelemetryTags& tags) {
  if (!telemetry.is_set()) return;
  telemetry.set_tag("engine.running", "true");
  telemetry.set_tag("engine.type", tags.type);
  // An empty version or mode is not written, so a value set by an earlier start stays on the tag.
  if (!tags.version.empty()) telemetry.set_tag("engine.version", tags.version);
  if (!tags.mode.empty()) telemetry.set_tag("engine.mode", tags.mode);
  telemetry.set_tag("engine.tun_enabled", tags.tun ? "true" : "false");
  // Ports go in as numeric extras rather than string tags.
  telemetry.set_extra("engine.mixed_port", json::Value(tags.mixed_port));
  telemetry.set_extra("engine.api_port", json::Value(tags.api_port));
  // Example: mihomo in rule mode without TUN on the default ports reads "started type=mihomo
  // mode=rule tun=false mixed=2080 api=9091"; an empty mode prints as "mode=".
  add_engine_breadcrumb(
      telemetry, fmt::format("started type={} mode={} tun={} mixed={} api={}", tags.type, tags.mode,
                             tags.tun, tags.mixed_port, tags.api_port));
}

void mark_engine_stopped(TelemetryGuard& telemetry) {
  if (!telemetry.is_set()) return;
  telemetry.set_tag("engine.running", "false");
  add_engine_breadcrumb(telemetry, "stopped");
}

}  // namespace quelt
