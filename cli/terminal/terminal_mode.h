#pragma once
// Raw key input for the prompts, and the one place that remembers what a
// prompt changed on the terminal (its mode, and a cursor a list hid), so
// every way out of the process (a normal end, an exit from another thread,
// Ctrl+C) can put the terminal back.
//
// Raw here means: no line buffering, no echo, no signal keys (Ctrl+C arrives
// as byte 3 and the prompt decides what it means), no CR-to-NL or flow
// control on input. Output processing is left as it was, so "\n" still
// starts a new line at column 0.
//
// At most one RawMode is active at a time (prompts run one after another on
// the main thread). restore_terminal_mode may be called from any thread.

#include <termios.h>

#include <expected>
#include <string>
#include <string_view>

namespace quelt::cli {

// The escapes a list hides the cursor with and shows it again with.
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";

class RawMode {
 public:
  // Switches the terminal behind `fd` to raw input and records the previous
  // mode as the one to restore. Fails with the system's text when `fd` is no
  // terminal or the mode cannot be set.
  [[nodiscard]] static std::expected<RawMode, std::string> enter(int fd);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  // Puts the previous mode back (unless restore_terminal_mode already did).
  // A cursor noted hidden is the prompt's to show again before this.
  ~RawMode();

  // Notes that the prompt hid the cursor on `output_fd`, so that an exit
  // while this mode is active shows it again.
  void note_cursor_hidden(int output_fd);

 private:
  explicit RawMode(int fd) : fd_(fd) {}
  int fd_ = -1;  // -1 in a moved-from object
};

// Puts back the mode the active RawMode replaced, and shows the cursor if
// the prompt hid it, if one is active; the RawMode's destructor then has
// nothing left to do. Safe to call at any time, also twice.
void restore_terminal_mode();

}  // namespace quelt::cli
