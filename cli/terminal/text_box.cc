/*
 * Measures UTF-8 text in terminal columns and uses that width to pad lines and to frame them in a
 * double-line box. text_columns walks the text one decoded character at a time. It counts an
 * undecodable sequence as one column and treats U+FE0F after a one-column character as widening it
 * to two. pad_to_columns and double_box_lines both rely on it, so the right border lines up.
 */
#include "cli/terminal/text_box.h"

#include <algorithm>

#include "cli/terminal/banner.h"
#include "platform/unicode.h"

namespace quelt::cli {
namespace {

constexpr char32_t kEmojiPresentation = 0xFE0F;

}  // namespace

std::size_t text_columns(std::string_view text) {
  std::size_t columns = 0;
  std::size_t previous = 0;  // columns of the character before
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = unicode::decode_utf8_at(text, pos);
    if (!decoded) {
      // Shown as U+FFFD: one column.
      columns += 1;
      previous = 1;
      // A non-zero error is the number of bytes to skip; zero ends the scan by jumping to the end.
      pos += decoded.error() == 0 ? text.size() - pos : decoded.error();
      continue;
    }
    // "⚠️" counts 1 for the symbol and 1 for U+FE0F, giving 2. Setting previous to 2 means a
    // second U+FE0F is not taken as widening again.
    if (decoded->cp == kEmojiPresentation && previous == 1) {
      columns += 1;
      previous = 2;
    } else {
      previous = unicode::display_width(decoded->cp);
      columns += previous;
    }
    pos += decoded->len;
  }
  return columns;
}

std::string pad_to_columns(std::string_view text, std::size_t columns) {
  std::string out(text);
  const std::size_t taken = text_columns(text);
  if (taken < columns) out.append(columns - taken, ' ');
  return out;
}

std::vector<std::string> double_box_lines(const std::vector<std::string>& lines,
                                          std::size_t min_inside) {
  std::size_t inside = min_inside;
  // The plus one leaves a blank column before the right border: a 10-column line with min_inside 8
  // gives an inside of 11.
  for (const std::string& line : lines) inside = std::max(inside, text_columns(line) + 1);
  const std::string rule = horizontal_rule(inside);
  std::vector<std::string> out;
  out.reserve(lines.size() + 2);
  out.push_back("  ╔" + rule + "╗");
  for (const std::string& line : lines) out.push_back("  ║" + pad_to_columns(line, inside) + "║");
  out.push_back("  ╚" + rule + "╝");
  return out;
}

}  // namespace quelt::cli
