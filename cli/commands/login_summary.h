#pragma once
// The start-up's line about the login and the cached nodes. Pure.

#include <string>

#include "cli/cli_config.h"

namespace quelt::cli {

// Not logged in: the hint to log in. Logged in: "  已登录", then the number
// of cached nodes when the cached list reads as a JSON array.
std::string login_summary_text(const CliConfig& config);

}  // namespace quelt::cli
