#pragma once
// The terminal the prompts talk to: keys come from one descriptor (the
// controlling terminal), drawing goes to another (standard error), and the
// failures a prompt can end with. Tests hand in both ends of a
// pseudo-terminal instead of the process's own.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace quelt::cli {

struct PromptError {
  enum class Kind {
    Interrupted,  // Ctrl+C was pressed in the prompt (SIGINT raised, no ending begun)
    NoTerminal,   // standard error or the controlling terminal is not usable
    Io,           // reading keys or drawing failed, or the terminal hung up
  };
  Kind kind = Kind::Io;
  std::string detail{};  // what failed, e.g. "stderr is not a terminal"

  // "interrupted", or the detail.
  std::string message() const;
};

template <typename T>
using PromptResult = std::expected<T, PromptError>;

// One key as the prompts understand it.
struct Key {
  enum class Kind {
    Text,
    Enter,
    Escape,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Backspace,
    Interrupt,
    Other
  };
  Kind kind = Kind::Other;
  std::string text{};  // Kind::Text: one character (UTF-8 bytes)
};

struct TerminalSize {
  std::size_t columns = 80;
  std::size_t rows = 24;
};

class PromptTerminal {
 public:
  // Keys from /dev/tty, drawing on standard error. NoTerminal when standard
  // error is not a terminal or /dev/tty cannot be opened.
  [[nodiscard]] static PromptResult<PromptTerminal> open_controlling();
  // Borrowed descriptors (not closed by this object).
  static PromptTerminal borrow(int input_fd, int output_fd);

  int input_fd() const { return input_fd_; }
  int output_fd() const { return output_fd_; }

  // Blocks for the next key. A lone Esc is told from an escape sequence by
  // the pause after it. End of input (the terminal hung up) is Kind::Io.
  [[nodiscard]] PromptResult<Key> read_key() const;
  [[nodiscard]] PromptResult<void> draw(std::string_view bytes) const;
  // The drawing terminal's size; 80x24 when it does not say.
  TerminalSize size() const;

 private:
  PromptTerminal(fs::UniqueFd owned, int input_fd, int output_fd)
      : owned_(std::move(owned)), input_fd_(input_fd), output_fd_(output_fd) {}
  [[nodiscard]] PromptResult<unsigned char> read_byte() const;
  // The next byte if one arrives within a short pause.
  [[nodiscard]] PromptResult<std::optional<unsigned char>> read_byte_soon() const;

  fs::UniqueFd owned_;  // /dev/tty when opened here
  int input_fd_;
  int output_fd_;
};

}  // namespace quelt::cli
