/*
 * Tests lock_recover on Cell: a holder that leaves by exception poisons the cell. Every later
 * lock_recover then logs an ERROR line naming its field and still hands out the value as the
 * failed holder left it. lock_plain never logs, and normal release or an exception unrelated to
 * the holder does not poison. Concurrent holders are serialized.
 */
#include "foundation/named_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::LogCapture;

// Each recovery line is this prefix followed by the field name passed to that acquisition.
constexpr std::string_view kPoisonLine =
    "ERROR proxy_config::mutex_ext: [lock] Mutex poison 自动恢复:之前持锁线程 panic 过,数据可能 "
    "stale 但流程继续 field=";

// Appends to the value, then fails before the update is complete.
void fail_while_holding(Cell<std::vector<int>>& cell, std::string_view name) {
  try {
    // The guard is destroyed during unwinding after the push, which is what poisons the cell while
    // keeping the pushed 1.
    auto guard = lock_recover(cell, name);
    guard->push_back(1);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(LockRecover, PoisonedCellLogsOnEveryLaterAcquisitionAndKeepsTheValue) {
  Cell<std::vector<int>> poisoned;
  Cell<std::vector<int>> healthy;
  LogCapture capture;

  // The field name used while failing does not appear in the log; only later acquisitions log.
  fail_while_holding(poisoned, "last_nodes_json");
  EXPECT_TRUE(poisoned.poisoned());
  EXPECT_TRUE(capture.lines().empty());  // the failing holder itself logs nothing

  EXPECT_EQ(*lock_recover(poisoned, "last_nodes_json"), std::vector<int>{1});
  // Poison persists after recovery, so this second acquisition logs again with its own field name.
  lock_recover(poisoned, "session")->push_back(2);
  *lock_recover(healthy, "run_mode") = {7};

  // The healthy cell adds no line.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{std::string(kPoisonLine) + "last_nodes_json",
                                                       std::string(kPoisonLine) + "session"}));
  EXPECT_EQ(*lock_recover(poisoned, "session"), (std::vector<int>{1, 2}));
  EXPECT_FALSE(healthy.poisoned());
}

// Two increments on 5 give 7, and neither a recovering nor a plain lock poisons or logs when no
// holder failed.
TEST(LockRecover, NormalReleaseAndPlainLockDoNotPoisonOrLog) {
  Cell<int> cell(5);
  LogCapture capture;
  { *lock_recover(cell, "proxy_ipv6") += 1; }
  { *cell.lock_plain() += 1; }
  EXPECT_EQ(*lock_recover(cell, "proxy_ipv6"), 7);
  EXPECT_FALSE(cell.poisoned());
  EXPECT_TRUE(capture.lines().empty());
}

// lock_plain hands out a poisoned value silently.
TEST(LockRecover, PlainLockOfPoisonedCellStaysSilent) {
  Cell<std::vector<int>> cell;
  fail_while_holding(cell, "pre_proxy");
  LogCapture capture;
  EXPECT_EQ(*cell.lock_plain(), std::vector<int>{1});
  EXPECT_TRUE(capture.lines().empty());
}

// A holder that takes and releases the lock normally inside a destructor
// that runs while another exception unwinds has not failed.
struct LocksInDestructor {
  Cell<int>& cell;
  // The guard here is released normally even though another exception is unwinding, so poisoning
  // must depend on the guard itself being left by an exception.
  ~LocksInDestructor() { *lock_recover(cell, "redir_port") += 1; }
};

TEST(LockRecover, CleanHoldDuringUnrelatedUnwindingDoesNotPoison) {
  Cell<int> cell;
  try {
    LocksInDestructor holder{cell};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(*lock_recover(cell, "redir_port"), 1);
  EXPECT_FALSE(cell.poisoned());
}

// Four threads each add 1000, so any lost update shows as a total below 4000.
TEST(LockRecover, SerializesHoldersAcrossThreads) {
  Cell<int> counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 1000; ++i) *lock_recover(counter, "panel_rates_generation") += 1;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*lock_recover(counter, "panel_rates_generation"), 4000);
}

}  // namespace
}  // namespace quelt
