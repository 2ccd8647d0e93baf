#pragma once
// The engine.* telemetry tags: what a later error event says about the main
// engine (running or not, kind, version, mode, TUN, ports). Written on the
// calling thread's current scope; nothing happens while telemetry is not
// set up.

#include <cstdint>
#include <string_view>

namespace quelt {

class TelemetryGuard;

// What a successful engine start reports.
struct EngineTelemetryTags {
  std::string_view type{};     // "mihomo", "xray", "singbox"
  std::string_view version{};  // tag left alone when empty
  std::string_view mode{};     // "rule", "direct", "global"; tag left alone when empty
  bool tun = false;
  std::uint16_t mixed_port = 0;
  std::uint16_t api_port = 0;
};

// Sets engine.running "true", engine.type, engine.version, engine.mode,
// engine.tun_enabled, the numeric extras engine.mixed_port and
// engine.api_port, and adds the breadcrumb "started type={} mode={} tun={}
// mixed={} api={}" (category "engine", level info).
void set_engine_telemetry_tags(TelemetryGuard& telemetry, const EngineTelemetryTags& tags);

// Sets engine.running "false" and adds the breadcrumb "stopped" (category
// "engine", level info): the engine is no longer up.
void mark_engine_stopped(TelemetryGuard& telemetry);

}  // namespace quelt
