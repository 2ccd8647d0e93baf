/*
 * Covers the task runtime and its synchronisation primitives. A Runtime runs closures as Tasks,
 * each given a std::stop_token, and join reports a value or a TaskError of panic, abort or
 * timeout. shutdown, block_on and with_timeout build on those tasks, and JoinSet collects several
 * of them in completion order. Semaphore, FifoMutex, OneShot, Watch, sleep_for and Interval each
 * end a wait with a WaitError of Stopped, Closed or TimedOut. Tasks stop cooperatively: sleep_for
 * returns false when its token cuts the sleep short.
 */
#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace quelt::runtime {
namespace {

using namespace std::chrono_literals;
using quelt::testing::eventually;

// Generous bound for things that should happen promptly; only a hang hits it.
constexpr auto kBound = 10s;
// Sleeps of this length can only end through a stop token, so a test that waits it out has hung.
constexpr auto kForever = 1h;

TEST(Task, ReturnsValueOrReportsAbortAndPanic) {
  Runtime rt;
  Task<int> ok = rt.spawn([](std::stop_token) { return 7; });
  EXPECT_EQ(ok.join(), 7);

  // An exception escaping the task becomes an error whose message embeds the exception's text.
  Task<int> thrower = rt.spawn([](std::stop_token) -> int { throw std::runtime_error("boom"); });
  const TaskResult<int> thrown = thrower.join();
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "task panicked: boom");

  // A task that ends because it was stopped reports Aborted, not its value.
  Task<int> stalled = rt.spawn([](std::stop_token stop) {
    sleep_for(kForever, stop);
    return 1;
  });
  // The sleep wakes and the task returns 1, but join discards that value.
  stalled.abort();
  const TaskResult<int> aborted = stalled.join();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind, TaskError::Kind::Aborted);
  EXPECT_EQ(aborted.error().message(), "task was aborted");
}

TEST(Task, DroppedHandleLetsTheTaskRunOn) {
  Runtime rt;
  auto [tx, rx] = OneShot<int>::channel();
  {
    // The handle is destroyed at the end of this block, and receiving 5 afterwards shows the task
    // still ran.
    Task<void> detached =
        rt.spawn([tx = std::move(tx)](std::stop_token) mutable { EXPECT_TRUE(tx.send(5)); });
  }
  EXPECT_EQ(rx.recv_for(kBound), 5);
}

TEST(Runtime, ShutdownStopsLiveTasksAndRefusesNewOnes) {
  Runtime rt;
  Task<bool> sleeper = rt.spawn([](std::stop_token stop) { return sleep_for(kForever, stop); });
  // Returning true within kBound means every live task ended, including one sleeping for an hour.
  EXPECT_TRUE(rt.shutdown(kBound));
  EXPECT_TRUE(sleeper.is_finished());

  std::atomic<bool> ran = false;
  // A spawn after shutdown yields a Task that joins as Aborted and whose body never runs.
  Task<void> late = rt.spawn([&ran](std::stop_token) { ran = true; });
  const TaskResult<void> result = late.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TaskError::Kind::Aborted);
  EXPECT_FALSE(ran);
}

TEST(Runtime, BlockOnRunsToCompletionAndHonoursItsToken) {
  Runtime rt;
  EXPECT_EQ(rt.block_on([](std::stop_token) { return std::string("done"); }), "done");

  std::stop_source caller;
  // The stop is requested before block_on starts, so the sleep returns false at once and the
  // result is Aborted.
  caller.request_stop();
  const TaskResult<bool> stopped = rt.block_on(
      [](std::stop_token stop) { return sleep_for(kForever, stop); }, caller.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, TaskError::Kind::Aborted);
}

TEST(Runtime, KnowsItsWorkersAndBlockOnCallersButNoOtherThread) {
  Runtime runtime;
  Runtime other;
  EXPECT_FALSE(runtime.is_runtime_thread());
  // The check is per runtime: a worker of runtime is not counted as a thread of other.
  auto in_task = runtime.spawn([&](std::stop_token) {
    return std::pair(runtime.is_runtime_thread(), other.is_runtime_thread());
  });
  EXPECT_EQ(in_task.join(), std::pair(true, false));
  const auto in_block_on =
      runtime.block_on([&](std::stop_token) { return runtime.is_runtime_thread(); });
  EXPECT_EQ(in_block_on, true);
  EXPECT_FALSE(runtime.is_runtime_thread());
  bool outside = true;
  std::thread([&] { outside = runtime.is_runtime_thread(); }).join();
  EXPECT_FALSE(outside);
}

TEST(JoinSet, DroppedMidFlightAbortsAndJoinsItsTasks) {
  Runtime rt;
  constexpr int kTasks = 5;
  // The latch makes the drop happen only after all five tasks are sleeping, so each one is stopped
  // mid-sleep rather than never run.
  std::latch started(kTasks);
  std::atomic<int> saw_stop = 0;
  {
    JoinSet<int> set(rt);
    for (int i = 0; i < kTasks; ++i) {
      set.spawn([&](std::stop_token stop) {
        started.count_down();
        if (!sleep_for(kForever, stop)) ++saw_stop;
        return 0;
      });
    }
    started.wait();
  }  // the drop returns only after every task has ended
  EXPECT_EQ(saw_stop.load(), kTasks);
}

TEST(JoinSet, JoinNextYieldsInCompletionOrder) {
  Runtime rt;
  JoinSet<std::string> set(rt);
  auto [go_tx, go_rx] = OneShot<bool>::channel();
  // The slow task blocks on the channel until the test has taken the quick result, which fixes the
  // completion order.
  set.spawn([rx = std::move(go_rx)](std::stop_token stop) mutable {
    (void)rx.recv(stop);  // waits until the quick one has been taken
    return std::string("slow");
  });
  set.spawn([](std::stop_token) { return std::string("quick"); });

  auto first = set.join_next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "quick");
  EXPECT_TRUE(go_tx.send(true));
  auto second = set.join_next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, "slow");
  // With both tasks joined, join_next has nothing left and returns an empty optional.
  EXPECT_FALSE(set.join_next().has_value());
}

TEST(JoinSet, JoinNextGivesUpAtTheDeadline) {
  Runtime rt;
  JoinSet<int> set(rt);
  set.spawn([](std::stop_token stop) {
    sleep_for(kForever, stop);
    return 0;
  });
  // The deadline passes with the task still running. The task stays in the set, so size is still
  // 1.
  const auto next = set.join_next_until(Clock::now() + 20ms);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), WaitError::TimedOut);
  EXPECT_EQ(set.size(), 1u);
}

TEST(Semaphore, OfThreeNeverAdmitsAFourth) {
  Runtime rt;
  Semaphore permits(3);
  constexpr int kTasks = 10;
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  auto [gate_tx, gate_rx] = Watch<bool>::channel(false);
  {
    JoinSet<bool> set(rt);
    for (int i = 0; i < kTasks; ++i) {
      // Each task gets its own copy of the gate receiver, since a receiver tracks what it has
      // seen.
      set.spawn([&, gate = gate_rx](std::stop_token stop) mutable {
        auto permit = permits.acquire(stop);
        if (!permit) return false;
        const int now = ++inside;
        int seen = most.load();
        // Raises most to at least now. compare_exchange_weak reloads seen on failure, so the loop
        // ends once most is already higher or the swap succeeds.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Holders keep their permit until the gate opens. A stop ends the wait with an error and
        // the task returns false.
        while (!gate.borrow()) {
          if (!gate.wait_changed(stop)) return false;
        }
        --inside;
        return true;
      });
    }
    // Three hold a permit, the other seven queue behind them.
    ASSERT_TRUE(eventually([&] { return permits.waiting() == kTasks - 3; }));
    EXPECT_EQ(inside.load(), 3);
    EXPECT_EQ(permits.available(), 0u);
    // Opening the gate lets the holders release their permits, and the seven queued tasks then
    // take them in turn.
    EXPECT_TRUE(gate_tx.send(true));
    while (auto next = set.join_next()) EXPECT_EQ(*next, true);
  }
  // The peak never passed 3, and every permit returned once the set was dropped.
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(permits.available(), 3u);
}

TEST(Semaphore, AcquireEndsOnStopOrClose) {
  Semaphore permits(1);
  std::optional<Semaphore::Permit> held = permits.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(permits.try_acquire());

  std::stop_source stop;
  // The stop is requested only after the acquire is queued, so it wakes a waiting acquire and not
  // an early check.
  std::thread stopper([&] {
    EXPECT_TRUE(eventually([&] { return permits.waiting() == 1; }));
    stop.request_stop();
  });
  const auto stopped = permits.acquire(stop.get_token());
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), WaitError::Stopped);
  // A stopped waiter leaves the queue.
  EXPECT_EQ(permits.waiting(), 0u);

  std::thread closer([&] {
    EXPECT_TRUE(eventually([&] { return permits.waiting() == 1; }));
    // Closing wakes the queued acquire with Closed, even though a permit is still held elsewhere.
    permits.close();
  });
  const auto closed = permits.acquire();
  closer.join();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), WaitError::Closed);

  // The held permit still returns to the count.
  held.reset();
  EXPECT_EQ(permits.available(), 1u);
}

TEST(WithTimeout, ReturnsTheValueWhenTheTaskIsQuick) {
  Runtime rt;
  EXPECT_EQ(rt.with_timeout(kBound, [](std::stop_token) { return 42; }), 42);
}

TEST(WithTimeout, ReturnsTheDeadlineWhenTheTaskStalls) {
  Runtime rt;
  auto [seen_tx, seen_rx] = OneShot<bool>::channel();
  const TaskResult<int> cooperative =
      rt.with_timeout(20ms, [tx = std::move(seen_tx)](std::stop_token stop) mutable {
        const bool slept = sleep_for(kForever, stop);
        (void)tx.send(!slept);
        return 1;
      });
  ASSERT_FALSE(cooperative);
  EXPECT_EQ(cooperative.error().kind, TaskError::Kind::TimedOut);
  EXPECT_EQ(cooperative.error().message(), "deadline has elapsed");
  // A task that started saw its token triggered; one the deadline found
  // unstarted was dropped unrun, which closes its channel. Which of the two
  // happened depends on the machine's load, not on the promise.
  const std::expected<bool, WaitError> seen = seen_rx.recv_for(kBound);
  if (seen) {
    EXPECT_TRUE(*seen);
  } else {
    EXPECT_EQ(seen.error(), WaitError::Closed);
  }

  // A task that ignores its token does not hold the caller past the deadline.
  auto release = std::make_shared<std::latch>(1);
  const TaskResult<int> stubborn = rt.with_timeout(20ms, [release](std::stop_token) {
    release->wait();
    return 2;
  });
  ASSERT_FALSE(stubborn);
  EXPECT_EQ(stubborn.error().kind, TaskError::Kind::TimedOut);
  release->count_down();
}

TEST(FifoMutex, GrantsTheLockInArrivalOrder) {
  Runtime rt;
  FifoMutex fair;
  constexpr int kWaiters = 6;
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<Task<void>> tasks;
  {
    // first holds the lock through the loop so every waiter queues behind it, and releasing it at
    // the block's end starts the hand-over.
    auto first = fair.lock();
    ASSERT_TRUE(first);
    for (int i = 0; i < kWaiters; ++i) {
      tasks.push_back(rt.spawn([&, i](std::stop_token stop) {
        auto guard = fair.lock(stop);
        ASSERT_TRUE(guard);
        std::lock_guard lock(order_mu);
        order.push_back(i);
      }));
      // Each waiter is queued before the next one asks.
      ASSERT_TRUE(eventually([&] { return fair.waiting() == static_cast<std::size_t>(i + 1); }));
    }
  }
  for (auto& task : tasks) EXPECT_TRUE(task.join());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(FifoMutex, LockIsCancellable) {
  FifoMutex mutex;
  auto held = mutex.lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  std::stop_source stop;
  // The token is already stopped, so lock fails at once with Stopped instead of waiting for the
  // held lock.
  stop.request_stop();
  const auto waited = mutex.lock(stop.get_token());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), WaitError::Stopped);
  // Unlocking through the guard frees the mutex, so try_lock then succeeds.
  held->unlock();
  EXPECT_TRUE(mutex.try_lock());
}

TEST(OneShot, DeliversOnceAndClosesWhenTheSenderIsDropped) {
  {
    auto [tx, rx] = OneShot<std::string>::channel();
    EXPECT_TRUE(tx.send("hello"));
    // A oneshot delivers once: the second send fails and the first value stays.
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(rx.recv(), "hello");
    // Once the value has been taken, a further recv reports Closed.
    EXPECT_EQ(rx.recv(), std::unexpected(WaitError::Closed));
  }
  {
    auto [tx, rx] = OneShot<int>::channel();
    std::thread dropper([tx = std::move(tx)]() mutable {
      // Moving tx into a local destroys it when the thread body returns, which closes the channel
      // unsent.
      auto gone = std::move(tx);  // dropped without sending
    });
    EXPECT_EQ(rx.recv_for(kBound), std::unexpected(WaitError::Closed));
    dropper.join();
  }
  {
    auto [tx, rx] = OneShot<int>::channel();
    EXPECT_EQ(rx.recv_for(10ms), std::unexpected(WaitError::TimedOut));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Watch, ReceiverSeesTheLatestValue) {
  auto [tx, rx] = Watch<int>::channel(0);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send(1));
  // Both sends land before the receiver looks, and only the latest value, 2, is kept.
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.wait_changed_for(kBound));
  EXPECT_EQ(rx.borrow(), 2);
  // The receiver has already seen 2, so nothing is new and the wait times out.
  EXPECT_EQ(rx.wait_changed_for(10ms), std::unexpected(WaitError::TimedOut));

  // A copy starts from what its original has seen; a waiting one is woken.
  Watch<int>::Receiver copy = rx;
  std::thread sender([&tx] { EXPECT_TRUE(tx.send(3)); });
  EXPECT_TRUE(copy.wait_changed_for(kBound));
  EXPECT_EQ(copy.borrow(), 3);
  sender.join();
  // Three sends after channel creation leave the version at 3.
  EXPECT_EQ(tx.version(), 3u);
}

TEST(Watch, SendNeedsAReceiverAndDroppedSenderCloses) {
  auto [tx, rx] = Watch<bool>::channel(false);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  // With no receiver, send fails and the stored value stays false.
  EXPECT_FALSE(tx.send(true));
  EXPECT_EQ(tx.borrow(), false);  // nothing stored

  // subscribe makes a new receiver from the sender. Dropping the sender then ends that receiver's
  // wait with Closed.
  Watch<bool>::Receiver late = tx.subscribe();
  { auto gone = std::move(tx); }
  EXPECT_EQ(late.wait_changed(), std::unexpected(WaitError::Closed));
}

TEST(Sleep, WakesOnStop) {
  Runtime rt;
  Task<bool> sleeper = rt.spawn([](std::stop_token stop) { return sleep_for(kForever, stop); });
  std::stop_source outside;
  std::thread stopper([&] { outside.request_stop(); });
  // The sleep on the test thread is woken by a stop from another thread and returns false.
  EXPECT_FALSE(sleep_for(kForever, outside.get_token()));
  stopper.join();

  sleeper.abort();
  // wait_for returns true once the aborted task has finished.
  EXPECT_TRUE(sleeper.wait_for(kBound));
  // Without a token the sleep runs its full duration and returns true.
  EXPECT_TRUE(sleep_for(1ms));
}

TEST(Interval, TicksAtOnceThenStopsOnRequest) {
  Interval interval(1ms);
  // The first tick returns at once and the second after about 1 ms.
  EXPECT_TRUE(interval.tick());
  EXPECT_TRUE(interval.tick());
  std::stop_source stop;
  stop.request_stop();
  // A stop already requested makes tick return false instead of waiting.
  EXPECT_FALSE(interval.tick(stop.get_token()));
}

}  // namespace
}  // namespace quelt::runtime
