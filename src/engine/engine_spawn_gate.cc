/*
 * Implements the spawn gate with two mutexes. in_flight_mu_ puts each spawn and step in turn with
 * shut(), and mu_ guards the shut flag and the spawn record for short looks. spawn and
 * spawn_root_helper both go through spawn_as, which checks the flag and records the launch while
 * holding in_flight_mu_. shut() sets the flag and stops the ending token before it waits on
 * in_flight_mu_, so its answer includes every spawn that had already passed the check.
 */
#include "engine/engine_spawn_gate.h"

#include <cstdint>
#include <optional>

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
  std::lock_guard in_flight(in_flight_mu_);
  if (is_shut()) {
    // The refused spawn's error names argv[0] as its path, or an empty path when argv is empty.
    return std::unexpected(process::Error{.kind = process::Error::Kind::Other,
                                          .call = "spawn",
                                          .path = argv.empty() ? std::string() : argv.front(),
                                          .detail = std::string(kSpawnGateShutText)});
  }
  process::Result<process::Child> child = process::spawn(argv, options);
  if (!child) return child;
  // Unreaped, the child keeps its PID; its start time tells it apart later.
  const std::optional<std::uint64_t> ticks =
      what == Spawned::Engine ? process_start_ticks(child->pid()) : std::nullopt;
  std::lock_guard lock(mu_);
  if (what == Spawned::RootHelper) spawns_.root_helper = true;
  if (ticks) spawns_.engines.push_back({.pid = child->pid(), .start_ticks = *ticks});
  return child;
}

bool EngineSpawnGate::is_shut() const {
  std::lock_guard lock(mu_);
  return shut_;
}

std::stop_token EngineSpawnGate::ending() const { return ending_.get_token(); }

EngineSpawns EngineSpawnGate::shut() {
  {
    std::lock_guard lock(mu_);
    shut_ = true;
  }
  // A start in flight gives up its waits now, not after a slow step.
  ending_.request_stop();
  std::lock_guard in_flight(in_flight_mu_);
  return spawns_so_far();
}

EngineSpawns EngineSpawnGate::spawns_so_far() const {
  std::lock_guard lock(mu_);
  return spawns_;
}

}  // namespace quelt::engine
