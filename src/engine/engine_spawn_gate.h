#pragma once
// The engines one core spawned, and the gate its program's exit clean-up
// shuts. An engine outlives the program that starts it, and a start puts
// its engine on record only once it has lived through its first moments:
// a program that ends while a start is in flight must end what that start
// spawned by itself. Shutting the gate waits for a spawn in progress,
// refuses every later one, and hands back each launch made through it
// (its PID and start time, so that a PID handed to another process since
// is never taken for the engine). Thread-safe.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/root_engine_record.h"
#include "platform/process.h"

namespace quelt::engine {

// Why a start or a spawn was refused once the gate is shut.
inline constexpr std::string_view kSpawnGateShutText = "程序正在退出，不再启动引擎";

class EngineSpawnGate {
 public:
  // process::spawn of `argv`, its launch kept; refused once the gate is
  // shut (an error of kind Other with kSpawnGateShutText).
  [[nodiscard]] process::Result<process::Child> spawn(const std::vector<std::string>& argv,
                                                      const process::SpawnOptions& options);

  [[nodiscard]] bool is_shut() const;

  // Shuts the gate for good; the launches made through it, oldest first.
  [[nodiscard]] std::vector<RootEngineLaunch> shut();

 private:
  mutable std::mutex mu_;
  bool shut_ = false;                       // guarded by mu_
  std::vector<RootEngineLaunch> launches_;  // guarded by mu_
};

}  // namespace quelt::engine
