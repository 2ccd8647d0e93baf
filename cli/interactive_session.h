#pragma once
// The interactive session's start-up, in its fixed order: data directory,
// banner, the log header's "App" entry, the core, the Ctrl+C handler, the
// stale proxy marker check, the app settings, the login summary and the
// update notice; then the menu loop.

#include <string>

#include "cli/menu_loop.h"

namespace quelt::cli {

// Returns when the user quits the menu (exit code 0). A core that cannot
// start ends the process with "❌ 初始化失败: {}" and exit code 1.
void run_interactive_session(const std::string& program_name, const std::string& data_dir,
                             MenuCommands commands = MenuCommands::defaults());

}  // namespace quelt::cli
