/*
 * Implements the prompt terminal. open_controlling requires standard error to be a terminal and
 * opens /dev/tty for keys, owning that descriptor, while borrow wraps the given descriptors
 * without owning them. read_key pulls bytes one at a time through read_byte, which retries reads
 * interrupted by signals. It uses the short poll in read_byte_soon to tell a lone Esc from an
 * escape sequence, and csi_key maps the sequence body to navigation keys. draw writes every byte
 * to the output descriptor, and size queries that descriptor's window size, keeping 80x24 for a
 * failed query or a zero dimension.
 */
#include "cli/terminal/prompt_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace quelt::cli {
namespace {

// How long a lone Esc waits for the rest of an escape sequence; terminals
// send a sequence in one write, so its bytes arrive together.
constexpr int kEscapePauseMs = 50;

// Must be called right after the failing call, before anything else can change errno.
PromptError io_error(std::string_view call) {
  return {.kind = PromptError::Kind::Io, .detail = std::string(call) + ": " + std::strerror(errno)};
}

// Maps a lead byte to a length without validating it; a stray continuation byte counts as one
// byte.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The body is what followed "ESC [" or "ESC O", final byte included, so both "ESC [ A" and "ESC O
// A" give Up.
Key csi_key(std::string_view body) {
  using K = Key::Kind;
  if (body == "A") return {.kind = K::Up};
  if (body == "B") return {.kind = K::Down};
  if (body == "H" || body == "1~" || body == "7~") return {.kind = K::Home};
  if (body == "F" || body == "4~" || body == "8~") return {.kind = K::End};
  if (body == "5~") return {.kind = K::PageUp};
  if (body == "6~") return {.kind = K::PageDown};
  return {.kind = K::Other};
}

}  // namespace

std::string PromptError::message() const {
  return kind == Kind::Interrupted ? std::string("interrupted") : detail;
}

PromptResult<PromptTerminal> PromptTerminal::open_controlling() {
  if (::isatty(STDERR_FILENO) != 1) {
    return std::unexpected(
        PromptError{.kind = PromptError::Kind::NoTerminal, .detail = "stderr is not a terminal"});
  }
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return std::unexpected(PromptError{.kind = PromptError::Kind::NoTerminal,
                                       .detail = std::string("/dev/tty: ") + std::strerror(errno)});
  }
  // The opened descriptor is the owned input, and output stays on standard error without
  // ownership.
  return PromptTerminal(fs::UniqueFd(fd), fd, STDERR_FILENO);
}

PromptTerminal PromptTerminal::borrow(int input_fd, int output_fd) {
  return PromptTerminal(fs::UniqueFd(), input_fd, output_fd);
}

PromptResult<unsigned char> PromptTerminal::read_byte() const {
  unsigned char byte = 0;
  while (true) {
    const ssize_t n = ::read(input_fd_, &byte, 1);
    if (n == 1) return byte;
    if (n == 0)
      return std::unexpected(PromptError{.kind = PromptError::Kind::Io, .detail = "end of input"});
    // EINTR restarts the read; any other failure ends the prompt as Io.
    if (errno != EINTR) return std::unexpected(io_error("read"));
  }
}

PromptResult<std::optional<unsigned char>> PromptTerminal::read_byte_soon() const {
  pollfd fd{.fd = input_fd_, .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&fd, 1, kEscapePauseMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return std::unexpected(io_error("poll"));
  // No further byte arrived within kEscapePauseMs, so the caller treats the Esc as a lone key.
  if (ready == 0) return std::optional<unsigned char>();
  auto byte = read_byte();
  if (!byte) return std::unexpected(byte.error());
  return std::optional<unsigned char>(*byte);
}

PromptResult<Key> PromptTerminal::read_key() const {
  using K = Key::Kind;
  auto first = read_byte();
  if (!first) return std::unexpected(first.error());
  const unsigned char b = *first;
  // Ctrl+C arrives here as byte 0x03 only when the terminal is not turning it into a signal.
  if (b == 0x03) return Key{.kind = K::Interrupt};
  if (b == '\r' || b == '\n') return Key{.kind = K::Enter};
  if (b == 0x7F || b == 0x08) return Key{.kind = K::Backspace};
  if (b == 0x1B) {
    auto next = read_byte_soon();
    if (!next) return std::unexpected(next.error());
    if (!*next) return Key{.kind = K::Escape};
    // An Esc followed by anything other than '[' or 'O' is Other, and that second byte is
    // consumed.
    if (**next != '[' && **next != 'O') return Key{.kind = K::Other};
    std::string body;
    while (true) {
      auto c = read_byte();
      if (!c) return std::unexpected(c.error());
      body.push_back(static_cast<char>(*c));
      // A byte in 0x40-0x7E ends the sequence; a body that grows past 16 bytes without one is
      // dropped as Other, with its bytes already consumed.
      if (*c >= 0x40 && *c <= 0x7E) break;
      if (body.size() > 16) return Key{.kind = K::Other};
    }
    return csi_key(body);
  }
  // Other control bytes, such as tab or Ctrl with a letter, become Other.
  if (b < 0x20) return Key{.kind = K::Other};
  Key key{.kind = K::Text, .text = std::string(1, static_cast<char>(b))};
  // The continuation bytes are read blindly by the lead's length, so the text is not checked as
  // well-formed UTF-8.
  for (std::size_t i = 1; i < utf8_length(b); ++i) {
    auto c = read_byte();
    if (!c) return std::unexpected(c.error());
    key.text.push_back(static_cast<char>(*c));
  }
  return key;
}

PromptResult<void> PromptTerminal::draw(std::string_view bytes) const {
  if (auto written = fs::write_all(output_fd_, bytes, "terminal"); !written) {
    return std::unexpected(
        PromptError{.kind = PromptError::Kind::Io, .detail = written.error().message()});
  }
  return {};
}

TerminalSize PromptTerminal::size() const {
  winsize ws{};
  TerminalSize size;
  if (::ioctl(output_fd_, TIOCGWINSZ, &ws) == 0) {
    // A zero reported by the terminal keeps the default for that dimension.
    if (ws.ws_col > 0) size.columns = ws.ws_col;
    if (ws.ws_row > 0) size.rows = ws.ws_row;
  }
  return size;
}

}  // namespace quelt::cli
