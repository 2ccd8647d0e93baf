#pragma once
// The kernel's TUN device node, which a root engine needs to create its TUN
// interface. Before a root launch, a missing node is repaired: `modprobe
// tun`, a short wait for the node to appear, then `mknod {node} c 10 200`
// with mode 0600. Never fails: every outcome is a log line, and a repair
// that fails shows later as a TUN interface that never comes up.
//
// The programs come from EngineTools (absolute paths), the node path from
// the TUN host, so tests repair a node in a temporary directory. Blocking.

#include <string_view>

#include "engine/engine_context.h"

namespace quelt::engine {

// Looks for the node at most this often after modprobe.
inline constexpr int kTunDevicePolls = 10;

void ensure_tun_device(const EngineContext& context, std::string_view engine);

}  // namespace quelt::engine
