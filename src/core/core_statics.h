#pragma once
// The process-wide state of the engine lifecycle that lives outside any one
// core: the core slot (a weak reference to the registered core), the two
// lifecycle locks, the standby test engine's record, the lock of the saved
// proxy-group selections, the remote rule refresh's locks and memory and
// the device guard's state. The process has one instance
// (process_core_statics()), the default of every core; a test builds its own
// and hands it to create_quelt_core, so it starts from fresh state.
//
// The fallback control API port (`api_port_hint`) is the engine module's
// process-wide atomic (engine/api_port_hint.h): the engine manager itself
// reads it, so it is not duplicated here.
//
// Lock order: engine_lifecycle_lock, then the core's engine manager lock,
// then standby_state or a core cell. node_switch_lock is held only around
// short work (markers, notices, the stop epoch), never across an engine
// start or stop. All members are thread-safe; the instance must outlive
// every core made with it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "core/guard/guard_state.h"
#include "foundation/named_lock.h"

namespace quelt {

class QueltCore;

// The standby test engine's record. Its writers and the state machine on it
// belong to the standby engine; the engine stop voids it.
struct StandbyState {
  // The last test use of the standby engine, or its start time; empty after
  // every clear.
  std::optional<std::chrono::steady_clock::time_point> last_use;
  // One life of the standby engine: incremented on every standby start and
  // every clear, never decremented.
  std::uint64_t generation = 0;
  // Tests currently using a test engine; raised and lowered with saturation.
  std::uint32_t busy = 0;
  // The engine that runs now is the standby engine (engine_status reports
  // Standby for it).
  bool active = false;
  // An idle watchdog thread exists for the standby engine.
  bool watchdog_running = false;
};

struct CoreStatics {
  CoreStatics() = default;
  CoreStatics(const CoreStatics&) = delete;
  CoreStatics& operator=(const CoreStatics&) = delete;

  // The registered core. current_core() takes it with lock_plain() and gives
  // nothing while it is poisoned; create_quelt_core takes it through
  // lock_recover under the name "slot".
  Cell<std::weak_ptr<QueltCore>> core_slot;
  // Serialises engine starts, restarts and standby engine work. Taken before
  // every other lock.
  std::mutex engine_lifecycle_lock;
  // Serialises node-select markers, node-fault notices and the stop epoch.
  std::mutex node_switch_lock;
  // Taken with lock_plain(): a poison mark left by a failed holder is
  // ignored.
  Cell<StandbyState> standby_state;
  // Held across load, change and save of the saved proxy-group selections;
  // taken through lock_recover under kGroupSelectionsLockName.
  Cell<std::monostate> group_selections;
  // Held for a whole remote rule refresh, so two never overlap; the store
  // lock only while the remote rule store is loaded (inside the first).
  std::mutex remote_rule_refresh_lock;
  std::mutex remote_rule_store_lock;
  // Operator template URLs (trimmed) downloaded in this process; only
  // grows. Taken with lock_plain() inside the refresh lock.
  Cell<std::set<std::string>> fetched_oss_urls;
  // The plain-HTTP delay-test probe is reported once per process.
  std::once_flag plain_http_probe_warned;
  // The device guard's flags, generation, settings and stop signal.
  DeviceGuardState device_guard;
  // Set while a node health check runs, so that a second one is skipped.
  std::atomic<bool> health_check_in_flight{false};
};

inline constexpr std::string_view kCoreSlotLockName = "slot";
inline constexpr std::string_view kGroupSelectionsLockName = "group_selections";

// The process's instance. Never destroyed.
[[nodiscard]] CoreStatics& process_core_statics();

}  // namespace quelt
