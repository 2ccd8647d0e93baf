/*
 * Checks that thread names are cut to what Linux keeps and that spawn_detached_thread runs its
 * work.
 */
#include "core/detached_thread.h"

#include <gtest/gtest.h>

#include <future>

namespace quelt {
namespace {

TEST(DetachedThread, NamesAreCutToWhatLinuxKeeps) {
  // Linux keeps 15 characters of a thread name, so the 18-character name becomes its first 15.
  EXPECT_EQ(thread_name_for_os("quelt-standby-idle"), "quelt-standby-i");
  EXPECT_EQ(thread_name_for_os("short"), "short");
}

TEST(DetachedThread, RunsTheWork) {
  std::promise<void> ran;
  auto done = ran.get_future();
  ASSERT_TRUE(spawn_detached_thread("quelt-test", [&ran] { ran.set_value(); }));
  // Blocks until the detached thread has set the promise.
  done.get();
}

}  // namespace
}  // namespace quelt
