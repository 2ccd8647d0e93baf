#pragma once
// Everything an engine manager needs from the process around it, given once
// to EngineManager::create and shared by the adapter, its readiness checks,
// its monitors and its stop: the asynchronous runtime, the process's geodata
// ensurer, the system tools, the pauses and budgets, the clocks, and the TUN host
// (effective user id, device node).
//
// The runtime and the ensurer are borrowed: they must outlive every manager
// (and every monitor task) made with the context. The spawn gate is shared
// by everything made with the context; the rest is plain data.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/engine_spawn_gate.h"
#include "engine/engine_timings.h"
#include "engine/engine_tools.h"
#include "geodata/geo_download.h"
#include "platform/process.h"
#include "platform/runtime.h"

namespace quelt::engine {

struct EngineClocks {
  // Process liveness, uptimes, elapsed times in log lines.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now =
      &std::chrono::steady_clock::now;
  // The crash circuit's time base (whole seconds since the epoch).
  std::function<std::chrono::system_clock::time_point()> wall_now =
      &std::chrono::system_clock::now;
};

// What decides and carries a TUN launch on this machine.
struct TunHost {
  // 0 launches the engine directly (root); anything else goes through sudo.
  std::function<std::uint32_t()> effective_uid = &process::effective_uid;
  // The kernel's TUN device node, repaired before a root launch.
  std::filesystem::path device = "/dev/net/tun";
};

struct EngineContext {
  runtime::Runtime& runtime;
  geodata::GeoAssetEnsurer& geo;
  EngineTools tools = EngineTools::from_system_dirs();
  EngineTimings timings{};
  EngineClocks clocks{};
  TunHost tun{};
  // What a start that takes long is doing (a retry and why), for the front
  // end to show; called on the starting thread. Empty: nobody shows it.
  std::function<void(const std::string&)> notice{};
  // Every engine spawn goes through it; the program's exit clean-up shuts it.
  std::shared_ptr<EngineSpawnGate> spawn_gate = std::make_shared<EngineSpawnGate>();
};

}  // namespace quelt::engine
