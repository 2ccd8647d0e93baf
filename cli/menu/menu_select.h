#pragma once
// The menu's use of the selection list, with its two ways out when the list
// cannot run: a Ctrl+C inside it ends the process with 130 (through the
// Ctrl+C handler's ending when it took the signal), and an environment
// without a terminal gets a notice naming the subcommands that need none.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/terminal/prompt_terminal.h"

namespace quelt::cli {

// The chosen position (highlight on the first, no prompt line, nothing
// echoed); nullopt when the user cancelled. Never returns when the list was
// interrupted or could not run (no_terminal_exit).
std::optional<std::size_t> menu_select(std::span<const std::string> labels,
                                       std::string_view program_name);

// The notice on standard error, then exit code 1.
[[noreturn]] void no_terminal_exit(const PromptError& error, std::string_view program_name);

}  // namespace quelt::cli
