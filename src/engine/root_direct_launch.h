#pragma once
// The TUN launch for a process that already runs as root (effective user id
// 0): the TUN device node is repaired when missing (tun_device.h), then the
// engine is spawned as this program's own child, once, and must pass the
// life check, the control API wait, the port gate and the TUN check.
//
// Entered from the engine start with the shared-state lock held (`locked`)
// and the state Starting. The lock stays held through the device repair and
// the spawn, then is taken only for short looks, so the exit monitor and the
// output readers work during the checks.
//
// Success: state Running, the child kept under the exit monitor. A TUN
// check that fails while the engine lives kills it (SIGKILL) and sets
// Error(TunStartFailed); the failure text then names `modprobe tun` and
// CAP_NET_ADMIN.

#include <expected>

#include "engine/engine_context.h"
#include "engine/engine_error.h"
#include "engine/engine_shared_state.h"
#include "engine/engine_start_params.h"

namespace quelt::engine {

[[nodiscard]] std::expected<void, EngineError> launch_tun_as_root(const EngineContext& context,
                                                                  const SharedEngineRef& state,
                                                                  SharedEngine::Locked locked,
                                                                  const EngineStartParams& params);

}  // namespace quelt::engine
