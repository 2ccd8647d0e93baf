#pragma once
// The exit monitor of an engine child this program spawned itself: a task
// that polls the child, tells a requested stop (state Stopping → Idle) from
// a crash (→ Error(ProcessDied), reported to the crash circuit and to
// telemetry), and lets go of the child handle. An engine that ran 60 s or
// more clears the crash circuit when it ends; the end of a TUN start's engine
// clears tun_mode_active.
//
// The monitor ends quietly, changing nothing, once a newer start owns the
// shared state (another generation) or the child handle is gone (a stop took
// it). It holds the shared-state lock from the exit question to its end.

#include <cstdint>

#include "engine/crash_circuit.h"
#include "engine/engine_shared_state.h"
#include "log/telemetry.h"
#include "platform/runtime.h"

namespace quelt::engine {

struct EngineContext;

// Where the monitor reports crashes; borrowed, must outlive the monitor.
struct CrashSinks {
  CrashCircuit* circuit = &process_crash_circuit();
  TelemetryGuard* telemetry = &TELEMETRY_GUARD;
};

// Starts the monitor of the child spawned as start `generation` on the
// context's runtime. The engine's start counts from now for the uptime.
// Dropping the returned handle leaves the monitor running.
runtime::Task<void> spawn_exit_monitor(const EngineContext& context, SharedEngineRef shared,
                                       std::uint64_t generation, CrashSinks sinks = {});

}  // namespace quelt::engine
