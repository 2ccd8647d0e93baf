/*
 * Reads a one-line answer in raw mode and redraws "{prompt}: {answer}" in place after each edit.
 * prompt_line fits that line to the width, keeping the start of the prompt and the end of the
 * answer, and leaves the answer out when it is hidden. The RawMode is held in an optional so the
 * Ctrl+C path can restore the terminal before raising the interrupt; other returns restore it
 * through the destructor.
 */
#include "cli/terminal/text_prompt.h"

#include <optional>

#include "cli/exit_handling.h"
#include "cli/terminal/terminal_mode.h"
#include "platform/unicode.h"

namespace quelt::cli {
namespace {

// The end of `text` that fits in `columns` columns.
std::string_view tail_to_width(std::string_view text, std::size_t columns) {
  while (unicode::display_width(text) > columns) {
    // Drops whole characters from the front: cut passes the lead byte and every continuation byte
    // (10xxxxxx) after it. An empty text has width 0, which ends the loop.
    std::size_t cut = 1;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.remove_prefix(cut);
  }
  return text;
}

void remove_last_character(std::string& text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.back());
    text.pop_back();
    // Continuation bytes are popped until a byte that is not one, so "é" (C3 A9) loses both bytes
    // and an ASCII character loses only itself.
    if ((byte & 0xC0) != 0x80) break;
  }
}

std::string prompt_line(const TextPromptOptions& options, std::string_view answer,
                        const TerminalSize& size) {
  const std::size_t usable = size.columns > 1 ? size.columns - 1 : 1;
  std::string head(unicode::truncate_to_width(options.prompt + ": ", usable));
  if (options.echo == AnswerEcho::Hidden) return head;
  // With 20 columns and the head "Email: " (7 columns), usable is 19, and the answer shows its
  // last 12 columns.
  const std::size_t room = usable - unicode::display_width(head);
  return head + std::string(tail_to_width(answer, room));
}

}  // namespace

PromptResult<std::string> prompt_text(const PromptTerminal& terminal,
                                      const TextPromptOptions& options) {
  auto raw = RawMode::enter(terminal.input_fd());
  if (!raw) {
    return std::unexpected(
        PromptError{.kind = PromptError::Kind::NoTerminal, .detail = raw.error()});
  }
  std::optional<RawMode> mode(std::move(*raw));
  std::string answer;
  const auto redraw = [&] {
    // The carriage return and ESC[K return to column 0 and clear the old line, so a shorter answer
    // leaves no characters behind.
    return terminal.draw("\r\x1b[K" + prompt_line(options, answer, terminal.size()));
  };
  if (auto drawn = redraw(); !drawn) return std::unexpected(drawn.error());

  while (true) {
    auto key = terminal.read_key();
    if (!key) return std::unexpected(key.error());
    using K = Key::Kind;
    switch (key->kind) {
      case K::Text:
        answer += key->text;
        break;
      case K::Backspace:
        remove_last_character(answer);
        break;
      case K::Enter:
        // An empty answer is not accepted; the prompt keeps reading keys without redrawing.
        if (answer.empty()) continue;
        if (auto done = terminal.draw("\r\n"); !done) return std::unexpected(done.error());
        return answer;
      case K::Interrupt:
        static_cast<void>(terminal.draw("\r\n"));
        // Restores the terminal before the interrupt handler, which may end the process.
        mode.reset();
        raise_interrupt();
        return std::unexpected(PromptError{.kind = PromptError::Kind::Interrupted});
      default:
        continue;
    }
    if (auto drawn = redraw(); !drawn) return std::unexpected(drawn.error());
  }
}

}  // namespace quelt::cli
