#pragma once
// create_quelt_core: brings the core up. The front end calls it once at
// start-up, after it created the data directory and its log directory (and
// filled the telemetry slot). In order: the logger, the install id, the
// start-up engine type (from "engine_override" in the UI preferences), the
// core with its runtime and engine manager, the UI preferences restore, the
// remote-rule breaker hook (once per process), the panel telemetry adapter,
// the core slot, and the removal of over-limit raw engine logs.
//
// Fails only with engine_start_failed (the engine manager cannot be made);
// every other problem is logged and start-up goes on. A second call builds
// a second core and re-registers the slot to it; the logger and the hook of
// the first call stay.

#include <expected>
#include <string_view>

#include "core/core_options.h"
#include "core/quelt_core.h"
#include "foundation/core_error.h"

namespace quelt {

// `log_level`: the filter when SPDLOG_LEVEL is not set; blank counts as
// absent ("info"). `log_dir` is used only with `enable_file_logging`.
[[nodiscard]] std::expected<CoreHandle, CoreError> create_quelt_core(
    std::string_view data_dir, bool enable_file_logging, std::string_view log_level,
    std::string_view log_dir, CoreOptions options = {});

}  // namespace quelt
