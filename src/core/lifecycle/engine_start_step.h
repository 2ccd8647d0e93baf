#pragma once
// The traced steps of an engine start. The ids are fixed: logs, telemetry
// tags and breadcrumbs report them, and the start-progress record stores
// them, so the numbering never changes. A start does not reach them in
// numeric order.
//
// Header-only so that the engine-start watchdog of the logging module can
// name a step without linking the core.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace quelt {

enum class EngineStartStep : std::uint32_t {
  None = 0,  // the value before the first start of the process
  Entry = 1,
  ParseNodes = 2,
  ResolveCustomExit = 3,
  WarpRefresh = 4,
  WarpInWarp = 5,
  PreProxyIntegrate = 6,
  AcquireWriteLock = 7,
  SwitchEngine = 8,
  StopForParamChange = 9,
  StartWithNodes = 10,
  WaitClashApiReady = 11,
  PostStartReplay = 12,
  Complete = 13,
};

// The id of the last step; breadcrumbs read "step {id}/13: {name}".
inline constexpr std::uint32_t kLastEngineStartStep = std::to_underlying(EngineStartStep::Complete);

// The name of a step id as logs, tags and breadcrumbs show it; "(unknown)"
// for any id above 13.
constexpr std::string_view engine_start_step_name(std::uint32_t id) {
  constexpr std::array<std::string_view, kLastEngineStartStep + 1> kNames = {
      "(none)",
      "entry",
      "parse_nodes",
      "resolve_custom_exit",
      "warp_refresh",
      "warp_in_warp",
      "pre_proxy_integrate",
      "acquire_write_lock",
      "switch_engine",
      "stop_for_param_change",
      "start_with_nodes",
      "wait_clash_api_ready",
      "post_start_replay",
      "complete",
  };
  return id < kNames.size() ? kNames[id] : std::string_view("(unknown)");
}

constexpr std::string_view engine_start_step_name(EngineStartStep step) {
  return engine_start_step_name(std::to_underlying(step));
}

}  // namespace quelt
