#include "e2e/screen_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::demo {
namespace {

// A step's rows end where the next menu pass begins: its heading and the
// empty rows just above it open the next step.
TEST(ScreenSession, RowsBeforeTheNextHeadingLeaveItAndItsEmptyRowsToTheNextStep) {
  ScreenSession session(
      {"/bin/sh", "-c", "printf 'ranking\\n 1. a\\n 2. b\\n\\n[OFF] menu\\nnext\\n'"}, {});
  ASSERT_TRUE(session.started());
  ASSERT_TRUE(session.wait_exit());

  EXPECT_TRUE(session.take_rows_before("no such row").empty());
  EXPECT_EQ(session.take_rows_before("menu"),
            (std::vector<std::string>{"ranking", " 1. a", " 2. b"}));
  const std::vector<std::string> rest = session.take_new_rows("next");
  EXPECT_EQ(rest, (std::vector<std::string>{"", "[OFF] menu", "next"}));
}

// A line wider than the terminal (a long temporary folder in a path) is one
// row, however it wrapped; a line that just fills the width, and a wrapped
// line erased and printed over, are not joined to what follows.
TEST(ScreenSession, ALineWiderThanTheTerminalIsOneRow) {
  const std::string wide(ScreenSession::kColumns + 10, 'a');
  const std::string full(ScreenSession::kColumns, 'f');
  // The first wide character does not fit in the last column.
  const std::string wide_at_margin = std::string(ScreenSession::kColumns - 1, 'w') + "登录";
  ScreenSession session({"/bin/sh", "-c",
                         "printf '%s\\n%s\\nnext\\n%s\\n' \"$1\" \"$2\" \"$3\"; "
                         "printf '%s\\033[A\\r\\033[Jover\\n' \"$1\"",
                         "sh", wide, full, wide_at_margin},
                        {});
  ASSERT_TRUE(session.started());
  ASSERT_TRUE(session.wait_for_text(wide)) << session.screen();
  ASSERT_TRUE(session.wait_exit());

  EXPECT_EQ(session.take_new_rows(),
            (std::vector<std::string>{wide, full, "next", wide_at_margin, "over"}));
}

}  // namespace
}  // namespace quelt::demo
