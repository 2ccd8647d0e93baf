#pragma once
// The engines one core spawned, and the gate its program's exit clean-up
// shuts. An engine outlives the program that starts it, and a start puts
// its engine on record only once it has lived through its first moments:
// a program that ends while a start is in flight must end what that start
// spawned by itself. Shutting the gate waits for a spawn in progress,
// refuses every later one, and hands back each launch made through it
// (its PID and start time, so that a PID handed to another process since
// is never taken for the engine). A TUN start runs its engine as root
// through a helper under sudo: that spawn goes through the gate too, and
// the gate says that one was made (the engine is root's, never this
// program's child, and only its helper's watchdog ends it). The exit's
// clean-up waits for a start in flight (it holds the engine), so every wait
// of a start follows the gate's ending token and gives up at once when the
// gate is shut. A step that the exit clean-up must find done whole or not
// at all (a connect recording its connection) runs under the gate too.
// Shutting refuses later spawns and steps at once; only its answer waits
// for one in flight, so a slow step (a save to a slow disk) delays nobody
// who merely asks what was spawned so far. Thread-safe.

#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/root_engine_record.h"
#include "platform/process.h"

namespace quelt::engine {

// Why a start or a spawn was refused once the gate is shut.
inline constexpr std::string_view kSpawnGateShutText = "程序正在退出，不再启动引擎";

// What went through the gate before it was shut.
struct EngineSpawns {
  // The engines spawned as children, oldest first.
  std::vector<RootEngineLaunch> engines{};
  // A root start's helper was spawned: its engine may run as root.
  bool root_helper = false;
};

class EngineSpawnGate {
 public:
  // process::spawn of the engine `argv`, its launch kept; refused once the
  // gate is shut (an error of kind Other with kSpawnGateShutText).
  [[nodiscard]] process::Result<process::Child> spawn(const std::vector<std::string>& argv,
                                                      const process::SpawnOptions& options);

  // process::spawn of a root start's helper (sudo and the helper script),
  // refused alike; kept as EngineSpawns::root_helper, its own PID not (the
  // helper is not the engine).
  [[nodiscard]] process::Result<process::Child> spawn_root_helper(
      const std::vector<std::string>& argv, const process::SpawnOptions& options);

  [[nodiscard]] bool is_shut() const;

  // Stop is requested on it when the gate is shut: the program is ending.
  [[nodiscard]] std::stop_token ending() const;

  // Runs `step` unless the gate is shut, holding the gate meanwhile: a
  // shut() waits until the step has run, so whoever shuts the gate then
  // finds all of what it did, and once the gate is shut no step runs.
  // Whether it ran. The step must be short and must not use the gate.
  template <typename Step>
  [[nodiscard]] bool run_unless_shut(Step&& step) {
    std::lock_guard in_flight(in_flight_mu_);
    if (is_shut()) return false;
    std::forward<Step>(step)();
    return true;
  }

  // Shuts the gate for good (the ending token stopped, later spawns and
  // steps refused at once), then waits for a spawn or step in flight; what
  // went through it.
  [[nodiscard]] EngineSpawns shut();

  // What went through the gate so far, at once: a spawn or step in flight
  // is not waited for (its launch may be missing).
  [[nodiscard]] EngineSpawns spawns_so_far() const;

 private:
  enum class Spawned { Engine, RootHelper };
  process::Result<process::Child> spawn_as(Spawned what, const std::vector<std::string>& argv,
                                           const process::SpawnOptions& options);

  // Held across each spawn and step, which shut() waits for; taken before
  // mu_, never while holding it.
  std::mutex in_flight_mu_;
  mutable std::mutex mu_;    // held only briefly
  bool shut_ = false;        // guarded by mu_
  EngineSpawns spawns_;      // guarded by mu_
  std::stop_source ending_;  // thread-safe by itself
};

}  // namespace quelt::engine
