// The runtime's cells (one-shot, watch, semaphore) and their awaitable
// waits: completion from a foreign thread, the closed outcome, cancellation
// that takes the registration out, no lost wake-up, and a thread's blocking
// wait and suspended acquires sharing one semaphore queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_oneshot.h"
#include "runtime/async_runtime.h"
#include "runtime/async_semaphore.h"
#include "runtime/async_test_util.h"
#include "runtime/async_watch.h"

namespace tolvek_runtime {
namespace {

using testing::LiveFrame;
using testing::task_finishes;

asio::awaitable<tolvek_core::Result<int, RuntimeError>> recv(OneshotReceiver<int>& rx) {
  LiveFrame frame;
  co_return co_await async_recv(rx);
}

std::size_t oneshot_waiters(OneshotReceiver<int>& rx) {
  auto& state = detail::AsyncCellAccess::state(rx);
  std::lock_guard lock(state->mu);
  return state->async_waiter ? 1 : 0;
}

TEST(AsyncOneshotTest, ReplyFromAForeignThreadOrClosed) {
  struct Case {
    const char* name;
    bool send;
  };
  for (const Case& c : {Case{"sent", true}, Case{"sender dropped", false}}) {
    SCOPED_TRACE(c.name);
    AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
    auto [tx, rx] = make_oneshot<int>();
    auto task = rt.spawn(recv(rx));
    ASSERT_TRUE(tolvek_test::eventually([&] { return oneshot_waiters(rx) == 1; }));
    std::thread([&, tx = std::move(tx)]() mutable {
      if (c.send) tx.send(9);
    }).join();
    auto outcome = task.join();
    ASSERT_TRUE(outcome.ok());
    if (c.send) {
      EXPECT_EQ(**outcome, 9);
    } else {
      EXPECT_EQ(outcome->error(), RuntimeError::kClosed);
    }
  }
}

TEST(AsyncOneshotTest, AValueSentBeforeTheWaitIsTakenAtOnce) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = make_oneshot<int>();
  tx.send(1);
  EXPECT_EQ(**rt.spawn(recv(rx)).join(), 1);
  // Taken: a second receive finds the cell empty and the sender gone.
  EXPECT_EQ(rt.spawn(recv(rx)).join()->error(), RuntimeError::kClosed);
}

TEST(AsyncOneshotTest, ACancelledReceiveLeavesTheCellForALaterOne) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = make_oneshot<int>();
  auto task = rt.spawn(recv(rx));
  ASSERT_TRUE(tolvek_test::eventually([&] { return oneshot_waiters(rx) == 1; }));
  task.cancel();
  ASSERT_TRUE(task_finishes(task));
  EXPECT_EQ(task.join().error(), RuntimeError::kCancelled);
  EXPECT_EQ(oneshot_waiters(rx), 0u);
  EXPECT_EQ(LiveFrame::count(), 0);
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(rx.try_recv(), 2);
}

// A move-only reply sent while the coroutine waits.
asio::awaitable<int> recv_owned(OneshotReceiver<std::unique_ptr<int>> rx) {
  auto got = co_await async_recv(rx);
  co_return got.ok() ? **got : -1;
}

TEST(AsyncOneshotTest, AMoveOnlyValueSentWhileTheReceiverWaits) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
  auto task = rt.spawn(recv_owned(std::move(rx)));
  EXPECT_TRUE(tx.send(std::make_unique<int>(9)));
  EXPECT_EQ(*task.join(), 9);
}

// The sender learns that the reply is no longer wanted: the receiver was
// dropped, also with the cancelled task that owned it.
TEST(AsyncOneshotTest, TheSenderSeesTheReceiverGone) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
    auto task = rt.spawn(recv_owned(std::move(rx)));
    task.cancel();
    ASSERT_TRUE(task_finishes(task));
    EXPECT_EQ(task.join().error(), RuntimeError::kCancelled);
    ASSERT_TRUE(tolvek_test::eventually([&] { return tx.is_closed(); }));
    EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
  }
}

TEST(AsyncOneshotTest, TryRecvDoesNotWait) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rt.spawn(recv(rx)).join()->error(), RuntimeError::kClosed);  // already taken
}

std::size_t watch_waiters(WatchReceiver<int>& rx) {
  auto& state = detail::AsyncCellAccess::state(rx);
  std::lock_guard lock(state->mu);
  return state->async_waits.size();
}

asio::awaitable<tolvek_core::Result<int, RuntimeError>> at_least(WatchReceiver<int> rx, int n) {
  LiveFrame frame;
  auto reached = [n](int v) { return v >= n; };
  co_return co_await async_wait_for(rx, reached);
}

asio::awaitable<tolvek_core::Result<int, RuntimeError>> next_change(WatchReceiver<int> rx) {
  auto changed = co_await async_changed(rx);
  if (!changed.ok()) co_return tolvek_core::Err{changed.error()};
  co_return rx.get();
}

// One send from a foreign thread resumes every coroutine waiting on the
// cell whose wait it ends.
TEST(AsyncWatchTest, OneSendResumesEveryWaiter) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = make_watch<int>(0);
  auto coroutine = rt.spawn(at_least(rx, 3));
  auto changed = rt.spawn(next_change(rx));
  ASSERT_TRUE(tolvek_test::eventually([&] { return watch_waiters(rx) == 2; }));
  std::thread([&] {
    tx.send(1);
    tx.send(3);
  }).join();
  EXPECT_EQ(**coroutine.join(), 3);
  EXPECT_GE(**changed.join(), 1);
  EXPECT_EQ(watch_waiters(rx), 0u);
}

asio::awaitable<bool> changed_now(WatchReceiver<int>& rx) {
  auto changed = co_await async_changed(rx);
  co_return changed.ok();
}

TEST(AsyncWatchTest, AReceiverSeesTheLatestValueAndTracksWhatItSaw) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = make_watch<int>(1);
  EXPECT_EQ(rx.get(), 1);
  EXPECT_FALSE(rx.has_changed());
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(*rt.spawn(changed_now(rx)).join());  // answers at once: already newer
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.get(), 3);  // intermediate values may be skipped, never the latest
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  tx.send_modify([](int& v) { v += 10; });
  EXPECT_EQ(late.get_and_update(), 13);
  EXPECT_FALSE(late.has_changed());
}

// A send wakes the change waiter and not a waiter whose predicate it does
// not satisfy; the sender's end closes that one, and a receiver still gets
// the change it had not seen before kClosed.
TEST(AsyncWatchTest, TheSenderGoneEndsWaitsThatCanNoLongerBeSatisfied) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = make_watch<int>(0);
  auto pred_waiter = rt.spawn(at_least(rx, 101));
  auto change_waiter = rt.spawn(next_change(rx));
  ASSERT_TRUE(tolvek_test::eventually([&] { return watch_waiters(rx) == 2; }));
  tx.send(5);
  ASSERT_TRUE(task_finishes(change_waiter));
  EXPECT_EQ(**change_waiter.join(), 5);
  EXPECT_FALSE(pred_waiter.is_finished());
  { auto gone = std::move(tx); }
  ASSERT_TRUE(task_finishes(pred_waiter));
  EXPECT_EQ(pred_waiter.join()->error(), RuntimeError::kClosed);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(*rt.spawn(changed_now(rx)).join());  // the 5 it had not seen yet
  EXPECT_FALSE(*rt.spawn(changed_now(rx)).join());
}

// The way sync and transact wait for a basis: many waiters, each for its own
// target, while a run loop advances the basis as fast as it can. Every
// waiter must wake (a lost wake-up would hang it) with a value at or past
// its target.
asio::awaitable<std::uint64_t> reach(WatchReceiver<std::uint64_t> rx, std::uint64_t target) {
  // Alternate the two ways of waiting.
  if (target % 2) {
    auto reached = [target](std::uint64_t v) { return v >= target; };
    auto got = co_await async_wait_for(rx, reached);
    co_return got.ok() ? *got : 0;
  }
  while (rx.get_and_update() < target) {
    auto changed = co_await async_changed(rx);
    if (!changed.ok()) co_return 0;
  }
  co_return rx.get();
}

TEST(AsyncWatchTest, NoLostWakeUpsUnderContention) {
  AsyncRuntime rt({.worker_threads = 4, .blocking_threads = 1});
  constexpr std::uint64_t kFinal = 2000;
  constexpr int kWaiters = 32;
  for (int round = 0; round < 5; ++round) {
    auto [tx, rx] = make_watch<std::uint64_t>(0);
    std::vector<TaskHandle<std::uint64_t>> waiters;
    for (int w = 0; w < kWaiters; ++w) waiters.push_back(rt.spawn(reach(rx, kFinal * (w + 1) / kWaiters)));
    std::thread([&tx] {
      for (std::uint64_t b = 1; b <= kFinal; ++b) tx.send(b);
    }).join();
    for (int w = 0; w < kWaiters; ++w) {
      ASSERT_TRUE(task_finishes(waiters[w])) << "waiter " << w << " missed its wake-up";
      EXPECT_GE(*waiters[w].join(), kFinal * (w + 1) / kWaiters);
    }
  }
}

TEST(AsyncWatchTest, SatisfiedAtOnceOrClosed) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = make_watch<int>(5);
  EXPECT_EQ(**rt.spawn(at_least(rx, 5)).join(), 5);
  auto waiting = rt.spawn(at_least(rx, 10));
  auto changing = rt.spawn(next_change(rx));
  ASSERT_TRUE(tolvek_test::eventually([&] { return watch_waiters(rx) == 2; }));
  { auto gone = std::move(tx); }
  EXPECT_EQ(waiting.join()->error(), RuntimeError::kClosed);
  EXPECT_EQ(changing.join()->error(), RuntimeError::kClosed);
}

TEST(AsyncWatchTest, ACancelledWaitLeavesTheCell) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = make_watch<int>(0);
  auto task = rt.spawn(at_least(rx, 100));
  ASSERT_TRUE(tolvek_test::eventually([&] { return watch_waiters(rx) == 1; }));
  task.cancel();
  ASSERT_TRUE(task_finishes(task));
  EXPECT_EQ(task.join().error(), RuntimeError::kCancelled);
  EXPECT_EQ(watch_waiters(rx), 0u);
  EXPECT_EQ(LiveFrame::count(), 0);
  tx.send(100);  // nobody left to resume
}

asio::awaitable<tolvek_core::Result<std::size_t, RuntimeError>> take(Semaphore& sem, std::size_t n) {
  LiveFrame frame;
  auto permit = co_await async_acquire(sem, n);
  if (!permit.ok()) co_return tolvek_core::Err{permit.error()};
  co_return permit->count();  // the permit goes back here
}

// Waiters queue in one arrival order: a waiter needing two permits is not
// overtaken by a later one needing one.
TEST(AsyncSemaphoreTest, WaitersAreServedInArrivalOrder) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  Semaphore sem(1);
  auto held = sem.try_acquire();
  auto big = rt.spawn(take(sem, 2));
  ASSERT_TRUE(tolvek_test::eventually([&] { return sem.waiting() == 1; }));
  auto small = rt.spawn(take(sem, 1));
  ASSERT_TRUE(tolvek_test::eventually([&] { return sem.waiting() == 2; }));
  sem.add_permits(1);
  // One permit free, but the head needs two: the one behind it waits.
  EXPECT_EQ(sem.waiting(), 2u);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_FALSE(small.is_finished());
  held.reset();
  EXPECT_EQ(**big.join(), 2u);  // first in line, served first
  EXPECT_EQ(**small.join(), 1u);
  EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncSemaphoreTest, ACancelledHeadLetsTheNextProceed) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  Semaphore sem(1);
  auto big = rt.spawn(take(sem, 2));
  ASSERT_TRUE(tolvek_test::eventually([&] { return sem.waiting() == 1; }));
  auto small = rt.spawn(take(sem, 1));
  ASSERT_TRUE(tolvek_test::eventually([&] { return sem.waiting() == 2; }));
  big.cancel();
  EXPECT_EQ(**small.join(), 1u);
  EXPECT_EQ(big.join().error(), RuntimeError::kCancelled);
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(LiveFrame::count(), 0);
}

TEST(AsyncSemaphoreTest, CloseEndsQueuedCoroutines) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto sem = std::make_unique<Semaphore>(0);
  auto closed = rt.spawn(take(*sem, 1));
  ASSERT_TRUE(tolvek_test::eventually([&] { return sem->waiting() == 1; }));
  sem->close();
  EXPECT_EQ(closed.join()->error(), RuntimeError::kClosed);
  EXPECT_EQ(rt.spawn(take(*sem, 1)).join()->error(), RuntimeError::kClosed);
}

}  // namespace
}  // namespace tolvek_runtime
