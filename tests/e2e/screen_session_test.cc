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

}  // namespace
}  // namespace quelt::demo
