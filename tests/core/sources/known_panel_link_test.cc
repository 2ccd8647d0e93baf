/*
 * Tests that a remembered panel link belongs to one account fingerprint, so a lookup under any
 * other fingerprint gets nothing, and that clearing removes it.
 */
#include "core/sources/known_panel_link.h"

#include <gtest/gtest.h>

#include "core/core_fixture.h"
#include "core/quelt_core.h"

namespace quelt {
namespace {

TEST(KnownPanelLink, HandedOutOnlyToItsOwner) {
  core_testing::TestCoreEnv env;
  CoreHandle core = env.create();
  ASSERT_TRUE(core);
  EXPECT_EQ(known_panel_link_for(*core, "fp-a"), std::nullopt);
  remember_known_panel_link(*core, "fp-a", "https://p.example/link/1");
  EXPECT_EQ(known_panel_link_for(*core, "fp-a"), "https://p.example/link/1");
  EXPECT_EQ(known_panel_link_for(*core, "fp-b"), std::nullopt);
  remember_known_panel_link(*core, "fp-b", "https://p.example/link/2");
  // Only one link is held: storing fp-b's link dropped fp-a's.
  EXPECT_EQ(known_panel_link_for(*core, "fp-a"), std::nullopt);
  clear_known_panel_link(*core);
  EXPECT_EQ(known_panel_link_for(*core, "fp-b"), std::nullopt);
}

}  // namespace
}  // namespace quelt
