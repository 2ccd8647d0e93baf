#pragma once
// Bringing the core up for the front end and the application settings it
// runs on. Every command that needs the core (the interactive session,
// `update`, `uninstall`) starts it here, so the log files, the application
// identity and the settings are the same whichever door the user took.

#include <expected>
#include <string>

#include "core/quelt_core.h"
#include "core/settings/app_config_source.h"
#include "core/settings/app_settings.h"
#include "foundation/core_error.h"

namespace quelt::cli {

inline constexpr char kClientId[] = "cli.linux.brenmor";
inline constexpr char kClientVersion[] = "2.3.7";

// Creates the data directory and "{data_dir}/logs" (0700, failures left to
// the core), sets the log file prefix, creates the core with file logging
// at "warn" and sets the application identity. The core's creation error
// is the result's error.
[[nodiscard]] std::expected<CoreHandle, CoreError> init_core(const std::string& data_dir);

// Removes the stale settings file "{data_dir}/c3d7f2a1" (any failure
// ignored), then loads the operator's app settings from the configured
// addresses and the built-in copy (app_config_source.h) and applies them to
// the core. Blocks for the fetches and the endpoint probe. Never fails.
AppSettings bootstrap_app_settings(QueltCore& core, const std::string& data_dir);

}  // namespace quelt::cli
