/*
 * Tests record_group_selection, which writes one group's chosen member into the saved selections
 * held by the fixture's group state.
 */
#include "core/group_selection_record.h"

#include <gtest/gtest.h>

#include "core/started_core.h"

namespace quelt {
namespace {

class GroupSelectionRecordTest : public core_testing::StartedCoreTest {};

TEST_F(GroupSelectionRecordTest, ReplacesEveryCaseFormOfTheGroup) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  // Three saved entries: two case variants of the group, plus PROXY-UDP, which is a different
  // name.
  group_state_->saved = {{"proxy", "a"}, {"Proxy", "b"}, {"PROXY-UDP", "c"}};

  // Every entry whose name matches PROXY ignoring case is replaced by the one new entry, while
  // PROXY-UDP stays.
  ASSERT_TRUE(record_group_selection(*core, "PROXY", "n9").has_value());

  EXPECT_EQ(group_state_->saved, (GroupSelections{{"PROXY", "n9"}, {"PROXY-UDP", "c"}}));
}

TEST_F(GroupSelectionRecordTest, ReturnsTheSavesFailure) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  // A save that fails comes back from the call as internal_io_failed.
  group_state_->fail_save = true;

  EXPECT_EQ(record_group_selection(*core, "PROXY", "n9").error(),
            CoreError::from_code("internal_io_failed"));
}

}  // namespace
}  // namespace quelt
