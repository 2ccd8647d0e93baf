#pragma once
// One-line answers typed at the prompt terminal: the e-mail and password
// prompts of the login. The line "{prompt}: {answer}" is drawn on the
// prompt terminal's output; an answer wider than the screen shows its end.
// Enter on an empty answer keeps asking; Backspace removes one character;
// Ctrl+C puts the terminal back and raises SIGINT (raise_interrupt of
// exit_handling.h): when the process's Ctrl+C handler takes it, the process
// ends and the call never returns; otherwise it returns Interrupted.
// On completion the line stays with the answer (a hidden answer is not
// shown) and the cursor moves to the next line.

#include <string>

#include "cli/terminal/prompt_terminal.h"

namespace quelt::cli {

enum class AnswerEcho {
  Visible,
  Hidden,  // typed characters are not shown (passwords)
};

struct TextPromptOptions {
  std::string prompt{};
  AnswerEcho echo = AnswerEcho::Visible;
};

// The non-empty answer, as typed.
[[nodiscard]] PromptResult<std::string> prompt_text(const PromptTerminal& terminal,
                                                    const TextPromptOptions& options);

}  // namespace quelt::cli
