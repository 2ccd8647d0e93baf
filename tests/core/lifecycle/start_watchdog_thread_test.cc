/*
 * Checks that spawn_engine_start_watchdog_once starts the watchdog callback on a new named thread
 * only the first time for a given progress record, setting watchdog_started, and refuses any later
 * call without running its callback.
 */
#include "core/lifecycle/start_watchdog_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <string>

namespace quelt {
namespace {

TEST(EngineStartWatchdogThread, StartsOncePerRecordOnANamedThread) {
  EngineStartProgress progress;
  std::promise<std::string> name;
  auto named = name.get_future();
  // The callback reports the name of the thread it runs on through the promise; get() waits for
  // that thread to report.
  EXPECT_TRUE(spawn_engine_start_watchdog_once(progress, [&name] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  }));
  EXPECT_TRUE(progress.watchdog_started.load());
  // Linux keeps 15 bytes of a thread name.
  EXPECT_EQ(named.get(), "quelt-engine-st");

  bool second_ran = false;
  // The flag is already set, so this call returns false and the callback never runs.
  EXPECT_FALSE(spawn_engine_start_watchdog_once(progress, [&second_ran] { second_ran = true; }));
  EXPECT_FALSE(second_ran);
}

}  // namespace
}  // namespace quelt
