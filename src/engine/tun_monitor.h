#pragma once
// The watcher of a root engine started through the TUN helper script. The
// client holds no child handle for it, only its PID and the helper's log, so
// once a period (timings.tun_monitor_period) this task:
// - checks that the recorded launch still runs (launched_engine_runs: the
//   PID with its launch's start time, launched for the engine folder);
// - copies the log's new complete lines into the recent output as
//   "[TUN] {line}" (a partial last line waits for its line feed; a log that
//   shrank is read again from its start; a pass reads at most the last
//   kTunLogTailBytes of what is new);
// - when the PID is gone: Stopping → Idle, Running → Error(TunExited
//   "pid=N") with a WARN, any other state unchanged; the root engine is
//   forgotten, its launch record removed, and the task ends.
// It takes the shared-state lock only to append a batch and at the end. It
// reports no crash and carries no start generation: it acts on whatever
// state the engine holds when the PID disappears.

#include <cstdint>
#include <filesystem>

#include "engine/engine_shared_state.h"
#include "engine/root_engine_record.h"
#include "platform/runtime.h"

namespace quelt::engine {

struct EngineContext;

// The root engine a monitor follows.
struct RootEngineWatch {
  RootEngineLaunch launch;
  std::filesystem::path log;       // the helper's log of the engine's output
  std::filesystem::path data_dir;  // the engine folder: launched for, and holds the record
};

// Starts the monitor on the context's runtime; the first pass comes one
// period after the call. Dropping the handle leaves it running.
runtime::Task<void> spawn_tun_monitor(const EngineContext& context, SharedEngineRef shared,
                                      RootEngineWatch watch);

}  // namespace quelt::engine
