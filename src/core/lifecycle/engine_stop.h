#pragma once
// The core's one engine stop path and the clean-up that hangs on it: a
// successful stop also voids the standby record, sets the telemetry tag
// engine.running to "false", stops the HTTP bridge, empties the campus probe
// cache and puts an integrated pre-proxy back on its standalone engine.
//
// All run on the caller's thread and block on the core's runtime; none may
// be called from a task of that runtime, nor while the caller holds the
// engine manager lock.

#include <expected>
#include <string_view>

#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// Stops the engine under the engine manager's read lock. A failure (the
// manager's error, converted) leaves the standby record, the bridge, the
// pre-proxy and the telemetry tag as they were; the campus probe cache is
// emptied either way.
[[nodiscard]] std::expected<void, CoreError> engine_stop(QueltCore& core);

// The front end's stop: bumps the stop epoch (under node_switch_lock,
// whatever the outcome), runs engine_stop, and after a success clears the
// node fault notice with the reason "engine_stop".
[[nodiscard]] std::expected<void, CoreError> engine_stop_entry(QueltCore& core);

// The health seam's delete_fault_notice under node_switch_lock.
void clear_node_fault_notice(QueltCore& core, std::string_view reason);

// Clears the TUN flag and the campus probe cache, kills (SIGKILL, by command
// line) every process of an engine binary found directly in the engines
// directory (names starting "mihomo", "sing-box" or "xray" that resolve to
// regular files), then stops the engine unless it is Idle or in Error.
[[nodiscard]] std::expected<void, CoreError> engine_force_cleanup(QueltCore& core);

}  // namespace quelt
