/*
 * Draws the banner box: the title's terminal columns set the inner width, the padding is split
 * with any odd space on the right, and horizontal_rule builds the top and bottom edges.
 */
#include "cli/terminal/banner.h"

#include <fmt/format.h>

#include "cli/terminal/text_box.h"

namespace quelt::cli {
namespace {

constexpr std::size_t kMinimumWidth = 28;

}  // namespace

std::string horizontal_rule(std::size_t count) {
  std::string rule;
  // Each "═" takes three UTF-8 bytes.
  rule.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) rule += "═";
  return rule;
}

std::string banner_title(std::string_view program_name, std::string_view version) {
  return fmt::format("{} v{}", program_name, version);
}

std::string banner_text(std::string_view title) {
  const std::size_t columns = text_columns(title);
  // For example, a 10-column title gives width 28 and 9 spaces on each side, while a 30-column
  // title gives width 32 and padding 2.
  const std::size_t width = columns < kMinimumWidth ? kMinimumWidth : columns + 2;
  const std::size_t padding = width - columns;
  const std::size_t left = padding / 2;
  // The extra 2 covers the space on each side of the content line.
  const std::string rule = horizontal_rule(width + 2);
  return fmt::format("\n  ╔{0}╗\n  ║ {1}{2}{3} ║\n  ╚{0}╝\n\n", rule, std::string(left, ' '), title,
                     std::string(padding - left, ' '));
}

}  // namespace quelt::cli
