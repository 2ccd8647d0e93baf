#include "cli/terminal/banner.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::cli {
namespace {

TEST(Banner, DefaultProgramNameGetsThirtyRulesAndSixSpacesEachSide) {
  const std::string rule = horizontal_rule(30);
  const std::string expected =
      "\n  ╔" + rule + "╗\n  ║       quelt-cli v2.3.7       ║\n  ╚" + rule + "╝\n\n";
  EXPECT_EQ(banner_text(banner_title("quelt-cli", "2.3.7")), expected);
}

TEST(Banner, BoxWidthFollowsTheTitleWidthInColumns) {
  struct Row {
    std::string title;
    std::string middle_line;
  };
  const Row rows[] = {
      // 27 bytes: width 28, the odd padding space on the right.
      {std::string(27, 'a'), "  ║ " + std::string(27, 'a') + "  ║\n"},
      // 28 bytes: width 30, one space each side.
      {std::string(28, 'b'), "  ║  " + std::string(28, 'b') + "  ║\n"},
      // Wide characters take two columns each: 6 of 28.
      {"二三四", "  ║ " + std::string(11, ' ') + "二三四" + std::string(11, ' ') + " ║\n"},
      // 13 wide characters and an emoji, 28 columns: width 30.
      {"中文中文中文中文中文中文中⚠️",
       "  ║  中文中文中文中文中文中文中⚠️  ║\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    const std::string text = banner_text(row.title);
    EXPECT_NE(text.find(row.middle_line), std::string::npos) << text;
  }
}

TEST(Banner, HorizontalRuleRepeatsTheDoubleLine) {
  EXPECT_EQ(horizontal_rule(0), "");
  EXPECT_EQ(horizontal_rule(3), "═══");
}

}  // namespace
}  // namespace quelt::cli
