#pragma once
// The device guard's heartbeat, as far as this build has it: nothing starts
// the heartbeat yet, so stopping it always finds it not running.

#include <expected>
#include <string>

#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// Stops the heartbeat when it runs. Answers the status JSON text
// {"status":"stopped"}, or {"status":"not_running"} when no heartbeat ran
// (always, in this build). The error side is never used.
[[nodiscard]] std::expected<std::string, CoreError> stop_app_manage(QueltCore& core);

}  // namespace quelt
