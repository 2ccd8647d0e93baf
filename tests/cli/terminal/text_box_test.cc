#include "cli/terminal/text_box.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::cli {
namespace {

TEST(TextColumns, CountsWhatATerminalShows) {
  struct Row {
    std::string text;
    std::size_t columns;
  };
  const Row rows[] = {
      {"", 0},
      {"wrapper", 7},
      {"当前 shell", 10},
      {"⚠️", 2},  // U+26A0 shown as emoji through U+FE0F
      {"⚠", 1},       // the bare symbol
      {"✅", 2},       // wide on its own; U+FE0F adds nothing
      {"✅\xef\xb8\x8f", 2},
      {"失败！", 6},  // fullwidth punctuation
      {"a\xff", 2},   // an ill-formed byte shows as one replacement character
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(text_columns(row.text), row.columns);
  }
}

TEST(DoubleBox, EveryRightBorderStandsInOneColumn) {
  const std::vector<std::string> lines = double_box_lines(
      {" ⚠️  当前 shell 未加载 一个很长的程序名字-quelt-cli wrapper", " ok"}, 20);
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(text_columns(line), text_columns(lines[0]));
  }
  // The widest line keeps one blank column before the border.
  EXPECT_TRUE(lines[1].ends_with("wrapper ║"));
  EXPECT_EQ(double_box_lines({"ab"}, 5),
            (std::vector<std::string>{"  ╔═════╗", "  ║ab   ║", "  ╚═════╝"}));
}

}  // namespace
}  // namespace quelt::cli
