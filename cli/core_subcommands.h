#pragma once
// The subcommands that bring the core up for their work: `update` and
// `uninstall`. Each returns the process's exit code.

#include <string>

namespace quelt::cli {

// Starts the core, reads the app settings and runs the self-update from
// their download URL (or says how to update by hand). A failed core start
// prints "  ❌ 初始化失败". Always 0: every outcome is reported as text.
int run_update_subcommand(const std::string& program_name, const std::string& data_dir);

// The uninstall of this program (named after its own file, with the data
// directory of that name), with the core's engine stop as its first step.
// 0 when every step succeeded, else 1.
int run_uninstall_subcommand();

}  // namespace quelt::cli
