#include "engine/engine_spawn_gate.h"

namespace quelt::engine {

process::Result<process::Child> EngineSpawnGate::spawn(const std::vector<std::string>& argv,
                                                       const process::SpawnOptions& options) {
  return spawn_as(Spawned::Engine, argv, options);
}

process::Result<process::Child> EngineSpawnGate::spawn_root_helper(
    const std::vector<std::string>& argv, const process::SpawnOptions& options) {
  return spawn_as(Spawned::RootHelper, argv, options);
}

process::Result<process::Child> EngineSpawnGate::spawn_as(Spawned what,
                                                          const std::vector<std::string>& argv,
                                                          const process::SpawnOptions& options) {
  // Held across the spawn: whoever shuts the gate then finds this launch.
  std::lock_guard lock(mu_);
  if (shut_) {
    return std::unexpected(process::Error{.kind = process::Error::Kind::Other,
                                          .call = "spawn",
                                          .path = argv.empty() ? std::string() : argv.front(),
                                          .detail = std::string(kSpawnGateShutText)});
  }
  process::Result<process::Child> child = process::spawn(argv, options);
  if (child && what == Spawned::RootHelper) spawns_.root_helper = true;
  // Unreaped, the child keeps its PID; its start time tells it apart later.
  if (child && what == Spawned::Engine) {
    if (auto ticks = process_start_ticks(child->pid())) {
      spawns_.engines.push_back({.pid = child->pid(), .start_ticks = *ticks});
    }
  }
  return child;
}

bool EngineSpawnGate::is_shut() const {
  std::lock_guard lock(mu_);
  return shut_;
}

std::stop_token EngineSpawnGate::ending() const { return ending_.get_token(); }

EngineSpawns EngineSpawnGate::shut() {
  std::lock_guard lock(mu_);
  shut_ = true;
  ending_.request_stop();
  return spawns_;
}

}  // namespace quelt::engine
