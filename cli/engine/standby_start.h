#pragma once
// The standby engine of the delay tests, started by the front end after a
// login or a subscription refresh: a regular background engine start
// (system-proxy mode, the stored ports, TUN off) for the cached node list,
// unless something already answers on the stored control port. It does not
// record a connection and writes no proxy marker.
//
// Blocks the calling thread: the engine start, then up to 20 probes of the
// control port 500 ms apart (10 s). Outcomes are logged; the texts printed
// are "  启动引擎..." before the start and, when the start fails, the
// engine's reason.

#include <expected>
#include <optional>
#include <string>

#include "cli/engine/engine_stop.h"
#include "foundation/core_error.h"

namespace quelt {
class QueltCore;
}

namespace quelt::cli {

struct CliConfig;

// The binary is the one configured_engine_binary finds (engine_process.h)
// with `options.search`; once the
// engine answers, the path used is stored. An engine that stays silent is
// left running and its path is not stored. The pauses go through
// `options.sleep`.
//
// Fails with the start's error (already shown) only when the engine start
// itself failed: whoever goes on to test delays in the same user action
// must not start that engine again. Every other outcome, nothing to start
// included, succeeds.
[[nodiscard]] std::expected<void, CoreError> start_cli_standby_engine(
    QueltCore& core, const std::string& data_dir, const EngineStopOptions& options = {});

}  // namespace quelt::cli
