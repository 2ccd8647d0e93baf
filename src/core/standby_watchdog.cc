/*
 * Runs the standby engine's idle watchdog thread. spawn_standby_idle_watchdog sets
 * watchdog_running under the standby lock before creating the thread, so one statics gets at most
 * one thread at a time. Each pass of the loop takes engine_lifecycle_lock, then the standby lock,
 * reads the idle state and generation, borrows the core through current_core and returns it with
 * release_core. Every path that ends the loop clears watchdog_running, so a later standby start
 * can spawn a fresh thread.
 */
#include "core/standby_watchdog.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/detached_thread.h"
#include "core/quelt_core.h"
#include "core/standby_engine.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";
constexpr std::string_view kThreadName = "quelt-standby-idle";

void clear_watchdog_running(CoreStatics& statics) {
  statics.standby_state.lock_plain()->watchdog_running = false;
}

std::size_t unfinished_jobs(QueltCore& core) {
  const auto jobs = lock_recover(core.speed_test_jobs, "speed_test_jobs");
  // The jobs lock is held until this returns, so the count is not taken from a list that changes
  // while it is counted.
  return static_cast<std::size_t>(
      std::ranges::count_if(*jobs, [](const auto& entry) { return !entry.second.done->load(); }));
}

}  // namespace

void spawn_standby_idle_watchdog(QueltCore& core) {
  CoreStatics& statics = core.statics();
  {
    auto standby = statics.standby_state.lock_plain();
    // Test and set happen under one lock, so two concurrent starts cannot both create a thread.
    if (standby->watchdog_running) return;
    standby->watchdog_running = true;
  }
  // The statics outlive every core made with them; the options are copied
  // so the thread needs nothing of this core.
  auto spawned = spawn_detached_thread(
      kThreadName, [&statics, options = core.options().standby] {
        standby_idle_watchdog(statics, options);
      });
  if (!spawned) {
    log::warn(kTarget, "[standby] 空闲看门狗线程起不来", {{"error", spawned.error()}});
    // Cleared so a later standby start can try to create the thread again.
    clear_watchdog_running(statics);
  }
}

IdlePassOutcome standby_idle_pass(CoreStatics& statics, std::chrono::steady_clock::time_point now,
                                  std::chrono::milliseconds idle_limit) {
  // Held for the whole pass, so no start or stop can change the generation between its read below
  // and the stop.
  std::lock_guard lifecycle(statics.engine_lifecycle_lock);
  bool idle = false;
  std::uint64_t generation = 0;
  {
    auto standby = statics.standby_state.lock_plain();
    if (!standby->active) {
      standby->watchdog_running = false;
      return IdlePassOutcome::Ended;
    }
    const auto& last_use = standby->last_use;
    // Example with the 300 s limit: a last use 299 s ago is not idle, one exactly 300 s ago is; an
    // unset last use is idle as soon as busy is 0.
    idle = standby->busy == 0 && (!last_use || (*last_use <= now && now - *last_use >= idle_limit));
    generation = standby->generation;
  }
  CoreHandle core = current_core(statics);
  if (!core) {
    auto standby = statics.standby_state.lock_plain();
    // With no core there is nothing to stop the engine through; the record is just marked
    // inactive.
    standby->active = false;
    standby->watchdog_running = false;
    return IdlePassOutcome::Ended;
  }
  IdlePassOutcome outcome = IdlePassOutcome::KeepWatching;
  if (idle && unfinished_jobs(*core) == 0) {
    log::info(kTarget, "[standby] 待机引擎空闲超时，自动停");
    // A failed stop leaves outcome KeepWatching, so the next tick retries.
    if (stop_standby_engine(*core, generation)) {
      clear_watchdog_running(statics);
      outcome = IdlePassOutcome::Ended;
    }
  }
  // Pairs with current_core on every path that got a core.
  release_core(core);
  return outcome;
}

void standby_idle_watchdog(CoreStatics& statics, const StandbyOptions& options) {
  while (true) {
    // The first pass runs one tick after the thread starts, not at once.
    std::this_thread::sleep_for(options.idle_tick);
    const auto outcome = standby_idle_pass(statics, std::chrono::steady_clock::now(), options.idle_limit);
    if (outcome == IdlePassOutcome::Ended) return;
  }
}

}  // namespace quelt
