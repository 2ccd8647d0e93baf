#pragma once
// Runs a program on a fresh pseudo-terminal, as a user at a terminal would:
// the program gets the terminal as its standard streams and as its
// controlling terminal (its own session), so /dev/tty, isatty and terminal
// modes behave as for real. The test types keys, reads what the program
// drew (raw bytes, or the screen a user would see), waits for the exit
// status and reads the terminal's mode flags as the program left them.
//
// The driver keeps its own descriptor of the terminal open, so the mode
// flags stay readable after the program ended. Output is collected by a
// background thread. Waits are bounded by the caller's limit and report
// failure rather than hang. The destructor kills (SIGKILL) and reaps a
// program still running.
//
// Member functions may be called from the test thread while the collector
// runs; one test thread drives a PtyDriver.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/virtual_screen.h"

namespace quelt::testing {

// The arrow keys as a terminal sends them.
inline constexpr std::string_view kArrowUp = "\x1b[A";
inline constexpr std::string_view kArrowDown = "\x1b[B";

struct PtyOptions {
  // Added to (or replacing in) the program's environment; TERM defaults to
  // "xterm" unless given here.
  std::vector<std::pair<std::string, std::string>> env_set{};
  std::vector<std::string> env_remove{};
  std::uint16_t columns = 80;
  std::uint16_t rows = 24;
};

class PtyDriver {
 public:
  // Starts argv[0] (a path, or a name looked up on PATH) with the arguments.
  // A failure to start fails the current test (ADD_FAILURE) and leaves a
  // driver whose program is not running.
  PtyDriver(const std::vector<std::string>& argv, const PtyOptions& options = {});
  // A terminal with no program on it: the test runs the code under test in
  // its own process on terminal_fd() (keys in, drawing out).
  explicit PtyDriver(const PtyOptions& options);
  ~PtyDriver();
  PtyDriver(const PtyDriver&) = delete;
  PtyDriver& operator=(const PtyDriver&) = delete;

  bool started() const { return pid_ > 0; }
  // The program's side of the terminal (what it has as stdin, stdout, stderr).
  int terminal_fd() const { return slave_; }
  pid_t pid() const { return pid_; }

  // Types bytes (keys) at the terminal: "\r" is Enter, "\x1b[B" the down
  // arrow, "\x03" Ctrl+C (a signal only when the program left ISIG on).
  void send(std::string_view keys);

  // Waits until everything written so far contains `text`; false after `limit`.
  bool wait_for_output(std::string_view text,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the screen drawn so far satisfies `done` (checked after each
  // piece of output, since a screen may arrive in several writes); false
  // after `limit`.
  bool wait_for_screen(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the screen is exactly `expected`.
  bool wait_for_screen(std::string_view expected,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything the program wrote to the terminal so far, as the terminal got it.
  std::string output() const;
  // The screen the output draws, rendered by VirtualScreen at the driver's size.
  std::string screen() const;
  // The same screen with the rows of a line that ran past the right margin
  // joined (VirtualScreen::unwrapped_text): a line holding a path reads
  // whole however long the path is.
  std::string unwrapped_screen() const;

  // Waits for the program to end; empty after `limit`.
  std::optional<process::ExitStatus> wait_exit(
      std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The terminal's current mode (tcgetattr), e.g. to check that the program
  // put ICANON, ECHO and ISIG back before it ended.
  termios terminal_mode() const;

 private:
  // Opens the terminal pair and starts the collector; false on failure.
  bool open_terminal(const PtyOptions& options);
  void collect();

  int master_ = -1;
  int slave_ = -1;  // kept open so the terminal outlives the program
  pid_t pid_ = -1;
  std::optional<process::ExitStatus> status_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string output_;      // guarded by mu_
  // guarded by mu_; fed as output arrives, so that reading the screen costs
  // the screen's size, not the whole output's (tests poll it).
  VirtualScreen screen_;
  bool collecting_ = true;  // guarded by mu_; false once the collector stops
  std::thread collector_;
  int stop_pipe_[2] = {-1, -1};  // wakes the collector at destruction
};

}  // namespace quelt::testing
