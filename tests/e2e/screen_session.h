#pragma once
// A program on a pseudo-terminal, driven by what its screen shows, the way a
// user drives it: wait until a text is on the screen, pick an item of a
// selection list by its label (arrow down until the highlight "> " sits on
// it, then Enter), and show the rows the program printed since last asked.
//
// The terminal is tall enough that nothing scrolls away, so rows keep their
// places: a selection list is drawn below everything printed and erased
// after the choice, and rows above it never change.
//
// A row here is a line as the program printed it: one that ran past the
// terminal's right margin reads joined with the rows it wrapped onto, so a
// row holding a path (a temporary folder's, a home's) is found and compared
// whole, whatever that path's length.

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "support/pty_driver.h"

namespace quelt::demo {

inline constexpr std::chrono::milliseconds kScreenWait = std::chrono::seconds(30);
// What each pass of quelt-cli's main menu prints first: an action is over
// once the screen holds it once more.
inline constexpr std::string_view kMenuHeading = "主菜单";

// How many of `rows` hold `text`.
std::size_t rows_holding(const std::vector<std::string>& rows, std::string_view text);

class ScreenSession {
 public:
  // Starts argv (argv[0] a path), its environment changed by `env_set`, on
  // a terminal of kColumns x kRows.
  ScreenSession(const std::vector<std::string>& argv,
                std::vector<std::pair<std::string, std::string>> env_set);
  ScreenSession(const ScreenSession&) = delete;
  ScreenSession& operator=(const ScreenSession&) = delete;

  bool started() const { return pty_.started(); }
  pid_t pid() const { return pty_.pid(); }

  // True once a row of the screen holds `text`; false after `limit` or when
  // the program ended without showing it.
  bool wait_for_text(std::string_view text, std::chrono::milliseconds limit = kScreenWait);
  // True once the screen holds `text` at least `count` times (a text printed
  // again by a later step); false as for wait_for_text.
  bool wait_for_count(std::string_view text, std::size_t count,
                      std::chrono::milliseconds limit = kScreenWait);
  // How many times the screen holds `text` now.
  std::size_t count(std::string_view text) const;
  // The index of the first of `texts` the screen holds, once it holds one;
  // empty as for wait_for_text.
  std::optional<std::size_t> wait_for_any(std::initializer_list<std::string_view> texts,
                                          std::chrono::milliseconds limit = kScreenWait);

  // Waits for a selection list drawn after the previous choice, moves the
  // highlight to the row `label` and presses Enter. False when no list came
  // within `limit`, or the label is not one of its rows.
  bool choose(std::string_view label, std::chrono::milliseconds limit = kScreenWait);

  // Types `keys` at the terminal (a prompt's answer and its "\r").
  void type(std::string_view keys) { pty_.send(keys); }

  // The exit status once the program ended and everything it wrote is on
  // the screen; empty after `limit`.
  std::optional<process::ExitStatus> wait_exit(std::chrono::milliseconds limit = kScreenWait);

  // The rows not yet returned, up to and including the last row that holds
  // `through`; with `through` empty, all rows (once the program has ended).
  std::vector<std::string> take_new_rows(std::string_view through = {});
  // The rows not yet returned that come before the last row holding
  // `next`, which opens what follows (a menu's heading), and before the
  // empty rows just above it; none when no row holds `next`.
  std::vector<std::string> take_rows_before(std::string_view next);

  // The screen's rows, joined by "\n".
  std::string screen() const { return pty_.unwrapped_screen(); }
  // Everything the program wrote, escape sequences included.
  std::string output() const { return pty_.output(); }
  // The terminal's mode now (after the exit: what the program left behind).
  termios terminal_mode() const { return pty_.terminal_mode(); }

  static constexpr std::uint16_t kColumns = 120;
  static constexpr std::uint16_t kRows = 500;

 private:
  // The highlighted row's label of the list drawn last; empty when no list
  // row is highlighted.
  std::optional<std::string> highlighted() const;
  // The rows not yet returned up to `end` (exclusive).
  std::vector<std::string> take_rows_up_to(const std::vector<std::string>& rows, std::size_t end);
  // A list drawn since the previous choice shows a highlighted row.
  bool list_drawn_since_mark() const;
  // Polls `done` until it holds (true), `limit` passes or the program ends
  // without it (false).
  bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  testing::PtyDriver pty_;
  std::size_t mark_ = 0;        // output size when the previous choice was made
  std::size_t rows_taken_ = 0;  // rows already returned by take_new_rows
};

}  // namespace quelt::demo
