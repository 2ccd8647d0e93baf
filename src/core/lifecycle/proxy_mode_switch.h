#pragma once
// The engine's routing mode ("rule", "direct", "global"): kept in the
// session, applied to the running engine through its control API (an
// engine kind without one is restarted), put back on failure and, on
// success, stored with the UI preferences so the next start uses it.
//
// Synchronous; never call it from a task of the core's runtime, nor while
// holding the engine manager lock.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "config/generator_inputs.h"
#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// "rule", "direct", "global" for the session's mode byte; an out-of-range
// byte reads as rule.
[[nodiscard]] std::string_view proxy_mode_name(std::uint8_t mode);

// Switches the routing mode and returns the name now in force. Errors:
// internal_lock_poisoned (the session lock is poisoned; nothing changed),
// engine_switch_mode_failed (the control API switch failed, for example no
// engine runs), and on the restart path the restart's errors; every error
// after the session was written puts the previous mode back, and the
// preferences are written only after a success. A failing clean-up of the
// group selections or preferences write is only logged.
[[nodiscard]] std::expected<std::string, CoreError> engine_set_mode(QueltCore& core,
                                                                    std::string_view mode_text);

// The name of the session's routing mode.
[[nodiscard]] std::string current_proxy_mode(QueltCore& core);

}  // namespace quelt
