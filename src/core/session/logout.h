#pragma once
// Logout: ends the account scope of the core. Stops the device-guard
// heartbeat, forgets what the core holds about the account (account record,
// user-info burst cache, the last engine start's node list and selected
// node, the rate refresh time, the known panel link), deletes the
// panel-scoped group files and clears the account parts of the telemetry
// context. No network access; runs on the caller's thread.

#include <cstdint>

namespace quelt {

class QueltCore;

// Returns the number of cache files deleted. Never fails: a failed
// heartbeat stop or file deletion is logged and the logout goes on. Cells
// are taken one at a time. The stored rate file and the rate table stay.
std::uint32_t panel_logout(QueltCore& core);

}  // namespace quelt
