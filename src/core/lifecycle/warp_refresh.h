#pragma once
// Fresh WARP credentials before an engine start with a WireGuard exit: a new
// device is registered, stored in place of the old account and used as the
// exit. When registration fails the stored account stays and the caller
// keeps the exit it had.

#include <optional>

#include "exits/custom_exit.h"

namespace quelt {

class QueltCore;

enum class WarpAccount {
  First,   // "WARP"
  Second,  // "WARP2", the inner hop of warp_in_warp
};

// Registers a new device (the core's WarpRegisterOptions), saves it as the
// account in the core's data directory (a failed save is logged WARN and
// does not stop the refresh) and returns its WireGuard exit. None on a
// failed registration (WARN "[QueltCore] {} 凭证刷新失败: {}，使用旧凭证").
// Blocks the calling thread; never call it from a runtime task.
[[nodiscard]] std::optional<exits::CustomExit> refresh_warp_credentials(QueltCore& core,
                                                                        WarpAccount account);

}  // namespace quelt
