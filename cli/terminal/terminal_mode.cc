#include "cli/terminal/terminal_mode.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

namespace quelt::cli {
namespace {

struct SavedMode {
  int fd = -1;
  termios mode{};
  int hidden_cursor_fd = -1;  // where the prompt hid the cursor; -1: it did not
};

// What to put back while a prompt has the terminal in raw mode. Process
// wide by nature: the exit paths that restore it know nothing of the prompt.
std::mutex saved_mu;
std::optional<SavedMode> saved;  // guarded by saved_mu

enum class HiddenCursor { Show, LeaveToPrompt };

void restore_locked(HiddenCursor cursor) {
  if (!saved) return;
  ::tcsetattr(saved->fd, TCSANOW, &saved->mode);
  if (cursor == HiddenCursor::Show && saved->hidden_cursor_fd >= 0) {
    [[maybe_unused]] auto written =
        ::write(saved->hidden_cursor_fd, kShowCursor.data(), kShowCursor.size());
  }
  saved.reset();
}

}  // namespace

std::expected<RawMode, std::string> RawMode::enter(int fd) {
  termios previous{};
  if (::tcgetattr(fd, &previous) != 0) return std::unexpected(std::string(std::strerror(errno)));
  termios raw = previous;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  std::lock_guard lock(saved_mu);
  // TCSANOW, not TCSAFLUSH: keys typed ahead of the prompt are kept.
  if (::tcsetattr(fd, TCSANOW, &raw) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  saved = SavedMode{.fd = fd, .mode = previous};
  return RawMode(fd);
}

RawMode::RawMode(RawMode&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RawMode::~RawMode() {
  if (fd_ < 0) return;
  std::lock_guard lock(saved_mu);
  if (saved && saved->fd == fd_) restore_locked(HiddenCursor::LeaveToPrompt);
}

void RawMode::note_cursor_hidden(int output_fd) {
  std::lock_guard lock(saved_mu);
  if (saved && saved->fd == fd_) saved->hidden_cursor_fd = output_fd;
}

void restore_terminal_mode() {
  std::lock_guard lock(saved_mu);
  restore_locked(HiddenCursor::Show);
}

}  // namespace quelt::cli
