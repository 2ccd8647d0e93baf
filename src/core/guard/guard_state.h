#pragma once
// The device guard's process-wide state: what connects a start, a stop and
// the heartbeat loop. One instance lives in the core statics. The atomics
// are single values; the two cells are taken through lock_recover under
// "app_manage_runtime_config_handle" and "stop_notify".

#include <atomic>
#include <cstdint>
#include <stop_token>

#include "core/guard/app_manage_config.h"
#include "foundation/named_lock.h"

namespace quelt {

struct DeviceGuardState {
  // The interval of the last enabled start; read for telemetry.
  std::atomic<std::uint64_t> interval_secs{kGuardDefaultIntervalSecs};
  // The encryption settings of the last enabled start; the heartbeat reads
  // them every cycle.
  Cell<AppManageRuntimeConfig> runtime_config;
  // A loop has been started and not stopped.
  std::atomic<bool> running{false};
  // Number of starts; a loop goes on only while it equals its own.
  std::atomic<std::uint64_t> generation{0};
  // Unix seconds of the last blocking verdict since the last start or stop;
  // 0: none.
  std::atomic<std::uint64_t> blocked_at{0};
  // The current loop's stop signal; each start installs a new one. A stop
  // requested while the loop is busy ends it at its next wait.
  Cell<std::stop_source> stop_notify;
};

}  // namespace quelt
