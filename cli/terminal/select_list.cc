/*
 * Runs a single-choice list in raw mode. ListView holds the highlighted index, the first row shown
 * and how many rows fit, and it builds each frame as text. select_from_list reads keys, moves the
 * highlight through ListView, and redraws by erasing the previous frame before writing the new
 * one. The line count of the frame on screen is the state shared between drawing and erasing. The
 * RawMode sits in an optional so the Ctrl+C path can restore the terminal before raising the
 * interrupt, and every ending erases the list and shows the cursor.
 */
#include "cli/terminal/select_list.h"

#include <algorithm>
#include <optional>

#include "cli/exit_handling.h"
#include "cli/terminal/console_output.h"
#include "cli/terminal/terminal_mode.h"
#include "platform/unicode.h"

namespace quelt::cli {
namespace {

// Both markers are two columns wide, so labels line up; frame subtracts kMarker.size() from the
// width left for a label.
constexpr std::string_view kMarker = "> ";
constexpr std::string_view kNoMarker = "  ";

// Text cut so that it fits a row without reaching the last column (a
// character there would make some terminals wrap).
std::string fit(std::string_view text, std::size_t columns) {
  // One column is held back, and a zero- or one-column terminal still gets one: 80 columns give
  // 79, and 0 gives 1.
  const std::size_t usable = columns > 1 ? columns - 1 : 1;
  return std::string(unicode::truncate_to_width(text, usable));
}

// Keeps the highlight and the scroll window over an item span it does not own. The constructor and
// move_to subtract one from the item count, so the span must be non-empty; select_from_list checks
// this before building one.
class ListView {
 public:
  ListView(std::span<const std::string> items, const SelectOptions& options)
      : items_(items),
        prompt_(printable_text(options.prompt)),
        selected_(std::min(options.initial, items.size() - 1)) {}

  std::size_t selected() const { return selected_; }

  // Labels hold outside text (node names): every row and the echo show an
  // item only through this, so a name cannot command the terminal.
  std::string label(std::size_t index) const { return printable_text(items_[index]); }

  // "{prompt}: {label}" and a line end for the chosen item; empty without a
  // prompt.
  std::string echo() const {
    return prompt_.empty() ? std::string() : prompt_ + ": " + label(selected_) + "\r\n";
  }

  // Clamps instead of wrapping, so End lands on the last item and an index past the end does too.
  void move_to(std::size_t index) { selected_ = std::min(index, items_.size() - 1); }
  void move_by(long delta, bool wrap) {
    const long count = static_cast<long>(items_.size());
    long next = static_cast<long>(selected_) + delta;
    if (wrap) {
      // The double modulo keeps the result non-negative: from index 0 with delta -1 over 5 items,
      // -1 % 5 is -1, plus 5 is 4, so the highlight wraps to the last item.
      next = ((next % count) + count) % count;
    } else {
      // Page moves stop at the ends: index 2 plus a page of 10 over 5 items clamps to 4.
      next = std::clamp(next, 0L, count - 1);
    }
    selected_ = static_cast<std::size_t>(next);
  }
  // This is the row count of the last frame, so a page move is one screen of items; it is 1 only
  // before the first frame.
  std::size_t page() const { return visible_; }

  // The rows for a terminal of this size, joined by "\r\n", no line end
  // after the last; `lines` gets their number.
  std::string frame(const TerminalSize& size, std::size_t& lines) {
    const std::size_t prompt_lines = prompt_.empty() ? 0 : 1;
    // One row is left free besides the prompt line: 10 rows with a prompt fit 8 items, and a
    // screen too small still shows one.
    const std::size_t room = size.rows > prompt_lines + 1 ? size.rows - prompt_lines - 1 : 1;
    visible_ = std::min(items_.size(), room);
    // Moves the window just enough to contain the highlight: with top 0, 8 visible rows and item
    // 12 highlighted, top becomes 5 and rows 5 to 12 are shown.
    if (selected_ < top_) top_ = selected_;
    if (selected_ >= top_ + visible_) top_ = selected_ + 1 - visible_;
    // The label width leaves out the marker, and fit keeps one more column free, so 80 columns
    // leave labels 77.
    const std::size_t label_columns =
        size.columns > kMarker.size() ? size.columns - kMarker.size() : 1;

    std::string out;
    lines = 0;
    // Puts a separator before every row but the first and counts the rows, so the cursor ends on
    // the last row, which erase relies on.
    const auto add_line = [&](const std::string& line) {
      if (lines++ > 0) out += "\r\n";
      out += line;
    };
    if (prompt_lines > 0) add_line(fit(prompt_, size.columns));
    for (std::size_t i = top_; i < top_ + visible_; ++i) {
      add_line(std::string(i == selected_ ? kMarker : kNoMarker) + fit(label(i), label_columns));
    }
    return out;
  }

 private:
  std::span<const std::string> items_;
  std::string prompt_;
  std::size_t selected_;
  // Index of the first row shown; it is kept between frames so the window moves only when the
  // highlight leaves it.
  std::size_t top_ = 0;
  std::size_t visible_ = 1;
};

// Moves from the end of a drawing of `lines` lines to its start and erases it.
std::string erase(std::size_t lines) {
  // Frames end without a line end, so the cursor is on their last row. This goes to column 0,
  // moves up lines - 1 rows and clears to the end of the screen; 5 lines give "\r\x1b[4A\x1b[J".
  std::string out = "\r";
  if (lines > 1) out += "\x1b[" + std::to_string(lines - 1) + "A";
  out += "\x1b[J";
  return out;
}

}  // namespace

PromptResult<std::optional<std::size_t>> select_from_list(const PromptTerminal& terminal,
                                                          std::span<const std::string> items,
                                                          const SelectOptions& options) {
  // An empty list gives nullopt without touching the terminal, which also keeps ListView from
  // getting an empty span.
  if (items.empty()) return std::optional<std::size_t>();
  auto raw = RawMode::enter(terminal.input_fd());
  if (!raw) {
    return std::unexpected(
        PromptError{.kind = PromptError::Kind::NoTerminal, .detail = raw.error()});
  }
  std::optional<RawMode> mode(std::move(*raw));

  ListView view(items, options);
  std::size_t lines = 0;
  std::string frame = view.frame(terminal.size(), lines);
  // Recorded before the hide escape is written, so an exit through restore_terminal_mode while the
  // list is open shows the cursor again.
  mode->note_cursor_hidden(terminal.output_fd());
  if (auto drawn = terminal.draw(std::string(kHideCursor) + frame); !drawn) {
    // The show escape is tried and its result dropped, so the caller sees the first draw error.
    static_cast<void>(terminal.draw(kShowCursor));
    return std::unexpected(drawn.error());
  }
  // Every ending goes through this: it erases the current frame, writes the echo or nothing, then
  // shows the cursor.
  const auto finish = [&](std::string_view tail) {
    return terminal.draw(erase(lines) + std::string(tail) + std::string(kShowCursor));
  };

  while (true) {
    auto key = terminal.read_key();
    if (!key) {
      static_cast<void>(finish(""));
      return std::unexpected(key.error());
    }
    using K = Key::Kind;
    switch (key->kind) {
      case K::Up:
        view.move_by(-1, true);
        break;
      case K::Down:
        view.move_by(1, true);
        break;
      case K::Home:
        view.move_to(0);
        break;
      case K::End:
        view.move_to(items.size() - 1);
        break;
      case K::PageUp:
        view.move_by(-static_cast<long>(view.page()), false);
        break;
      case K::PageDown:
        view.move_by(static_cast<long>(view.page()), false);
        break;
      case K::Enter: {
        if (auto done = finish(view.echo()); !done) return std::unexpected(done.error());
        return std::optional<std::size_t>(view.selected());
      }
      case K::Escape:
        if (auto done = finish(""); !done) return std::unexpected(done.error());
        return std::optional<std::size_t>();
      case K::Text:
        if (key->text == "q") {
          if (auto done = finish(""); !done) return std::unexpected(done.error());
          return std::optional<std::size_t>();
        }
        // Other text leaves the highlight unchanged, so nothing is redrawn.
        continue;
      case K::Interrupt:
        static_cast<void>(finish(""));
        mode.reset();  // the terminal is back before the handler runs
        raise_interrupt();
        return std::unexpected(PromptError{.kind = PromptError::Kind::Interrupted});
      default:
        continue;
    }
    // frame overwrites lines, so the count for the frame still on screen is kept; that many rows
    // are erased even when a resize changed the new frame's height.
    const std::size_t previous_lines = lines;
    frame = view.frame(terminal.size(), lines);
    if (auto drawn = terminal.draw(erase(previous_lines) + frame); !drawn) {
      static_cast<void>(terminal.draw(kShowCursor));
      return std::unexpected(drawn.error());
    }
  }
}

}  // namespace quelt::cli
