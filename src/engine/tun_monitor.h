#pragma once
// The watcher of a root engine started through the TUN helper script. The
// client holds no child handle for it, only its PID and the helper's log, so
// once a period (timings.tun_monitor_period) this task:
// - checks the PID with signal 0 (EPERM, a root process, counts as alive);
// - copies the log's new complete lines into the recent output as
//   "[TUN] {line}" (a partial last line waits for its line feed; a log that
//   shrank is read again from its start; a pass reads at most the last
//   kTunLogTailBytes of what is new);
// - when the PID is gone: Stopping → Idle, Running → Error(TunExited
//   "pid=N") with a WARN, any other state unchanged; the root PID is
//   forgotten and the task ends.
// It takes the shared-state lock only to append a batch and at the end. It
// reports no crash and carries no start generation: it acts on whatever
// state the engine holds when the PID disappears.

#include <cstdint>
#include <filesystem>

#include "engine/engine_shared_state.h"
#include "platform/runtime.h"

namespace quelt::engine {

struct EngineContext;

// Starts the monitor on the context's runtime; the first pass comes one
// period after the call. Dropping the handle leaves it running.
runtime::Task<void> spawn_tun_monitor(const EngineContext& context, SharedEngineRef shared,
                                      std::int32_t root_pid, std::filesystem::path helper_log);

}  // namespace quelt::engine
