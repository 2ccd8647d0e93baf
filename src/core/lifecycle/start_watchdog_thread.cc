/*
 * Starts the engine-start watchdog at most once per process, gated by an atomic flag in the
 * start-progress record.
 */
#include "core/lifecycle/start_watchdog_thread.h"

#include <utility>

#include "core/detached_thread.h"
#include "log/engine_start_watchdog.h"
#include "platform/log.h"

namespace quelt {

bool spawn_engine_start_watchdog_once(EngineStartProgress& progress,
                                      std::move_only_function<void()> body) {
  // exchange returns the old value, so only the first caller reads false and goes on; the flag
  // stays set even if the thread below cannot be created.
  if (progress.watchdog_started.exchange(true)) return false;
  auto started = spawn_detached_thread(kEngineStartWatchdogThreadName, std::move(body));
  if (!started) {
    log::debug("proxy_ffi::quelt_core::engine", "[engine_start] watchdog 线程创建失败（忽略）",
               {{"error", started.error()}});
  }
  // True means this call made the single attempt, not that the thread is running.
  return true;
}

bool spawn_engine_start_watchdog_once() {
  return spawn_engine_start_watchdog_once(engine_start_progress, [] { engine_start_watchdog(); });
}

}  // namespace quelt
