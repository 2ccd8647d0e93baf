#pragma once
// The hot reload: the running engine takes a regenerated configuration in
// place (same process, same ports) through its control API, PUT
// "/configs?force=true" with {"payload": <document>}, sent with the
// control API's secret and without any proxy.
//
// Synchronous; never call it from a task of the core's runtime, nor while
// holding the engine manager lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// True: reloaded. False: not reloaded and nothing sent, because the
// standby test engine runs, no engine runs, or the engine kind has no
// reload endpoint; the caller decides whether to restart. Errors: those of
// regenerate_config (which sets the session's tun_enabled to `tun`), and
// those of send_hot_reload.
[[nodiscard]] std::expected<bool, CoreError> engine_hot_reload(QueltCore& core, bool tun);

// The upload itself, to the engine on `api_port`, within `timeout`. True
// for a 2xx answer. Errors: engine_api_request_failed (refused, timed out,
// broken) and engine_reload_failed [status text ("500 Internal Server
// Error"), the answer's first 500 characters].
[[nodiscard]] std::expected<bool, CoreError> send_hot_reload(std::uint16_t api_port,
                                                             std::string_view document,
                                                             std::chrono::milliseconds timeout);

}  // namespace quelt
