#pragma once
// The single-choice list every menu and picker uses. Drawn on the prompt
// terminal's output (standard error), one row per item with "> " before the
// highlighted one, no colours. Each row is cut to the terminal's width by
// display width (CJK characters take two columns), so the list always takes
// exactly one screen line per row and is cleared exactly. A list longer than
// the screen shows a window that scrolls with the highlight.
//
// Keys: Up/Down (wrapping), Home/End, PageUp/PageDown move; Enter chooses;
// Esc or q cancels. Ctrl+C (byte 3: the list turns signal keys off) erases
// the list, puts the terminal back and raises SIGINT (raise_interrupt of
// exit_handling.h): when the process's Ctrl+C handler takes it, the process
// ends and the call never returns; otherwise it returns Interrupted.
//
// After a choice or a cancel the list is erased; with a prompt, a choice
// leaves one line "{prompt}: {label}". The terminal mode and the cursor are
// always put back before returning, and by any exit while the list is open.
//
// Labels may hold outside text (node names): the list shows them, in its
// rows and its echo, through printable_text, so callers pass them as they
// are.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "cli/terminal/prompt_terminal.h"

namespace quelt::cli {

struct SelectOptions {
  // Shown above the list and echoed with the choice; empty: no prompt line
  // and nothing echoed (the main menu).
  std::string prompt{};
  // Highlighted at the start (clamped to the list).
  std::size_t initial = 0;
};

// The chosen index; nullopt when the user cancelled or `items` is empty.
[[nodiscard]] PromptResult<std::optional<std::size_t>> select_from_list(
    const PromptTerminal& terminal, std::span<const std::string> items,
    const SelectOptions& options = {});

}  // namespace quelt::cli
