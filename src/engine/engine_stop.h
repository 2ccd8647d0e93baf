#pragma once
// The adapter's part of an engine stop. A TUN engine running as root (a
// root PID is held) is ended through its stop file and sudo
// (stop_tun_root_process, timings.root_stop_limit), with the lock held
// throughout. Otherwise the child gets SIGTERM, a grace period
// (timings.stop_grace), then SIGKILL. The stop never fails: whatever goes
// wrong is logged and the adapter ends Idle (unless another operation set a
// different state while the lock was free).
//
// The lock is held only to look at and update the state; it is free while
// the child is signalled and awaited, so status queries see Stopping then.

#include "engine/engine_context.h"
#include "engine/engine_shared_state.h"

namespace quelt::engine {

void stop_engine_child(const EngineContext& context, const SharedEngineRef& state);

}  // namespace quelt::engine
