/*
 * Emulates a terminal grid by sorting fed bytes into escape sequences, control bytes and UTF-8
 * characters, keeping an unfinished one in pending_ across feed calls. Printable characters go
 * through put, which fills cells and wraps; line_feed moves down or scrolls; run_csi moves the
 * cursor and erases. Alongside the cells, runs_on_at_ records where each row wrapped, so
 * unwrapped_text can rejoin wrapped rows, and erasing a row through its end forgets that mark.
 */
#include "support/virtual_screen.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/unicode.h"

namespace quelt::testing {
namespace {

// The numeric parameters of a CSI sequence ("3;4" -> {3, 4}); an empty one is 0.
std::vector<std::size_t> csi_numbers(std::string_view params) {
  // Always yields at least one number, since an empty string gives {0}; run_csi reads numbers[0]
  // without checking. A part with no leading digits counts as 0.
  std::vector<std::size_t> numbers;
  while (true) {
    const auto end = params.find(';');
    const auto part = params.substr(0, end);
    std::size_t value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    numbers.push_back(value);
    if (end == std::string_view::npos) break;
    params.remove_prefix(end + 1);
  }
  return numbers;
}

// Bytes of the UTF-8 sequence that starts with `lead`; 1 for a stray byte.
std::size_t sequence_length(unsigned char lead) {
  // F0-F4 start four bytes, E0-EF three and C2-DF two; continuation bytes, C0, C1 and F5-FF count
  // as one.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// `lines` with the trailing empty ones dropped, joined by "\n".
std::string joined(std::vector<std::string> lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace

VirtualScreen::VirtualScreen(std::size_t columns, std::size_t rows)
    : columns_(columns),
      rows_(rows),
      cells_(rows, std::vector<Cell>(columns)),
      runs_on_at_(rows, 0) {}

void VirtualScreen::feed(std::string_view bytes) {
  for (char c : bytes) {
    pending_.push_back(c);
    const auto lead = static_cast<unsigned char>(pending_[0]);
    if (lead == 0x1B) {
      if (pending_.size() == 1) continue;
      if (pending_[1] != '[') {  // a two-byte escape we do not model
        pending_.clear();
        continue;
      }
      const auto last = static_cast<unsigned char>(pending_.back());
      // A CSI ends at the first byte in 0x40-0x7E after "ESC["; parameter bytes below that range
      // keep accumulating.
      if (pending_.size() == 2 || last < 0x40 || last > 0x7E) continue;
      run_csi(std::string_view(pending_).substr(2, pending_.size() - 3), pending_.back());
      pending_.clear();
      continue;
    }
    if (lead < 0x80) {
      pending_.clear();
      switch (lead) {
        case '\r':
          column_ = 0;
          wrap_pending_ = false;
          break;
        case '\n':
          line_feed();
          break;
        case '\b':
          if (column_ > 0) --column_;
          wrap_pending_ = false;
          break;
        case '\t':
          // Moves to the next multiple of 8, clamped to the last column: 13 goes to 16, and with
          // 80 columns 78 goes to 79.
          column_ = std::min(columns_ - 1, (column_ / 8 + 1) * 8);
          break;
        default:
          if (lead >= 0x20 && lead < 0x7F) put(std::string(1, c), 1);
          break;
      }
      continue;
    }
    if (pending_.size() < sequence_length(static_cast<unsigned char>(pending_[0]))) continue;
    const std::string character = std::move(pending_);
    pending_.clear();
    const std::size_t width = unicode::display_width(character);
    if (width > 0) put(character, width);
  }
}

void VirtualScreen::put(std::string_view character, std::size_t width) {
  // Writing the last column sets wrap_pending_ instead of moving on, so the wrap happens only when
  // another character follows. With 80 columns and the cursor at 79, a two-cell character records
  // 79 in runs_on_at_ and goes to the next row.
  if (wrap_pending_ || column_ + width > columns_) {
    // A wide character that does not fit leaves the last column blank: the
    // text ends before it.
    runs_on_at_[row_] = wrap_pending_ ? columns_ : column_;
    column_ = 0;
    wrap_pending_ = false;
    line_feed();
  }
  auto& line = cells_[row_];
  line[column_].text = std::string(character);
  for (std::size_t i = 1; i < width; ++i) line[column_ + i].text.clear();
  column_ += width;
  // With 80 columns, one cell written at column 79 gives 80, so the cursor stays at 79 with a wrap
  // pending.
  if (column_ >= columns_) {
    column_ = columns_ - 1;
    wrap_pending_ = true;
  }
}

void VirtualScreen::line_feed() {
  wrap_pending_ = false;
  if (row_ + 1 < rows_) {
    ++row_;
    return;
  }
  // The top row leaves and a blank one comes in; runs_on_at_ shifts the same way so it stays
  // aligned with cells_.
  cells_.erase(cells_.begin());
  cells_.emplace_back(columns_);
  runs_on_at_.erase(runs_on_at_.begin());
  runs_on_at_.push_back(0);
}

void VirtualScreen::erase_in_row(std::size_t row, std::size_t from, std::size_t to) {
  // A `to` past the margin is clamped; only an erase through the row's end clears its wrap mark.
  for (std::size_t c = from; c < std::min(to, columns_); ++c) cells_[row][c] = Cell{};
  if (to >= columns_) runs_on_at_[row] = 0;
}

void VirtualScreen::run_csi(std::string_view params, char final_byte) {
  if (params == "?25l" || params == "?25h") {
    cursor_visible_ = params.back() == 'h';
    return;
  }
  if (!params.empty() && params[0] == '?') return;
  const auto numbers = csi_numbers(params);
  // A missing or 0 count means 1: "ESC[A" gives numbers {0}, so n is 1.
  const std::size_t n = std::max<std::size_t>(numbers[0], 1);
  wrap_pending_ = false;
  switch (final_byte) {
    case 'A':
      row_ -= std::min(row_, n);
      break;
    case 'B':
      row_ = std::min(rows_ - 1, row_ + n);
      break;
    case 'C':
      column_ = std::min(columns_ - 1, column_ + n);
      break;
    case 'D':
      column_ -= std::min(column_, n);
      break;
    case 'G':
      // Positions are 1-based: "ESC[5G" puts the cursor at column 4; values past the edge stop at
      // the last column.
      column_ = std::min(columns_, n) - 1;
      break;
    case 'H':
      // "ESC[3;10H" gives row 2, column 9; without a column the cursor goes to column 0.
      row_ = std::min(rows_, n) - 1;
      column_ =
          numbers.size() > 1 ? std::min(columns_, std::max<std::size_t>(numbers[1], 1)) - 1 : 0;
      break;
    case 'K':
      // K and J read numbers[0] itself, not n, because 0 is a real mode: 0 erases from the cursor
      // on, 1 up to and including it, 2 the whole row.
      if (numbers[0] == 0) erase_in_row(row_, column_, columns_);
      if (numbers[0] == 1) erase_in_row(row_, 0, column_ + 1);
      if (numbers[0] == 2) erase_in_row(row_, 0, columns_);
      break;
    case 'J':
      if (numbers[0] == 0) {
        erase_in_row(row_, column_, columns_);
        for (std::size_t r = row_ + 1; r < rows_; ++r) erase_in_row(r, 0, columns_);
      } else if (numbers[0] == 2) {
        for (std::size_t r = 0; r < rows_; ++r) erase_in_row(r, 0, columns_);
      }
      break;
    default:
      break;  // colours and everything else leave the text alone
  }
}

std::string VirtualScreen::cells_text(std::size_t row, std::size_t end) const {
  std::string text;
  for (std::size_t c = 0; c < end; ++c) text += cells_[row][c].text;
  return text;
}

std::string VirtualScreen::row(std::size_t index) const {
  std::string line = cells_text(index, columns_);
  // An all-blank row gives npos, and npos + 1 wraps to 0, so the whole line is erased.
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

std::string VirtualScreen::text() const {
  std::vector<std::string> lines;
  for (std::size_t r = 0; r < rows_; ++r) lines.push_back(row(r));
  return joined(std::move(lines));
}

std::string VirtualScreen::unwrapped_text() const {
  std::vector<std::string> lines;
  std::string running_on;  // the rows so far of a line that wrapped
  for (std::size_t r = 0; r < rows_; ++r) {
    // A wrapped row contributes only its cells before the wrap column, dropping the blank left by
    // a two-cell character that did not fit; the last row is never held back.
    if (runs_on_at_[r] > 0 && r + 1 < rows_) {
      running_on += cells_text(r, runs_on_at_[r]);
      continue;
    }
    lines.push_back(running_on + row(r));
    running_on.clear();
  }
  return joined(std::move(lines));
}

}  // namespace quelt::testing
