#pragma once
// A small terminal screen for tests: feed it what a program wrote to its
// terminal and read back what a user would see. It knows the few controls
// our prompts use (carriage return, line feed, backspace, tab, cursor
// movement CSI A/B/C/D/G/H, erase CSI J/K, cursor show/hide CSI ?25h/l) and
// ignores every other escape sequence (colours included). Wide characters
// take two cells; text past the right margin wraps to the next row; a line
// feed on the last row scrolls.
//
// A line feed only moves down: feed it what the terminal received after the
// line discipline, which turns "\n" into "\r\n" (OPOST|ONLCR) for a normal
// terminal.
//
// Not thread-safe; one owner.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::testing {

class VirtualScreen {
 public:
  VirtualScreen(std::size_t columns, std::size_t rows);

  void feed(std::string_view bytes);

  // The visible rows, trailing blanks of each row removed, trailing empty
  // rows dropped, joined by "\n".
  std::string text() const;
  // As text(), but a row whose text ran past the right margin is joined
  // with the row it ran on to: the lines as the program wrote them, the
  // same whatever the terminal's width. A row stops running on once it is
  // erased up to its end (a program redrawing over it).
  std::string unwrapped_text() const;
  // One visible row, trailing blanks removed.
  std::string row(std::size_t index) const;
  bool cursor_visible() const { return cursor_visible_; }
  std::size_t cursor_row() const { return row_; }
  std::size_t cursor_column() const { return column_; }

 private:
  struct Cell {
    std::string text = " ";  // the character's bytes; empty for the right half of a wide one
  };

  void put(std::string_view character, std::size_t width);
  void line_feed();
  void run_csi(std::string_view params, char final_byte);
  void erase_in_row(std::size_t row, std::size_t from, std::size_t to);
  // The text of `row`'s cells before column `end`, blanks kept.
  std::string cells_text(std::size_t row, std::size_t end) const;

  std::size_t columns_;
  std::size_t rows_;
  std::vector<std::vector<Cell>> cells_;
  // Per row: the column where its text ran on into the next row by wrapping
  // at the right margin; 0 when it did not.
  std::vector<std::size_t> runs_on_at_;
  std::size_t row_ = 0;
  std::size_t column_ = 0;
  bool wrap_pending_ = false;  // the last column was written; the next character wraps
  bool cursor_visible_ = true;
  std::string pending_;  // an unfinished escape sequence or UTF-8 character
};

}  // namespace quelt::testing
