// The awaitable waits on the runtime's cells (one-shot, watch, semaphore):
// completion from a foreign thread, the closed outcome, cancellation that
// takes the registration out, and blocking and suspended waiters sharing
// one cell.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "runtime/async_oneshot.h"
#include "runtime/async_runtime.h"
#include "runtime/async_semaphore.h"
#include "runtime/async_test_util.h"
#include "runtime/async_watch.h"
#include "runtime/oneshot.h"
#include "runtime/semaphore.h"
#include "runtime/watch.h"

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

// One send from a foreign thread wakes a blocked thread and a suspended
// coroutine waiting on the same cell.
TEST(AsyncWatchTest, OneSendWakesThreadsAndCoroutines) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = make_watch<int>(0);
  auto coroutine = rt.spawn(at_least(rx, 3));
  auto changed = rt.spawn(next_change(rx));
  ASSERT_TRUE(tolvek_test::eventually([&] { return watch_waiters(rx) == 2; }));
  tolvek_core::Result<int, RuntimeError> blocked = tolvek_core::Err{RuntimeError::kCancelled};
  std::thread thread(
      [&, r = rx]() mutable { blocked = r.wait_for([](int v) { return v >= 3; }, CancelToken()); });
  std::thread([&] {
    tx.send(1);
    tx.send(3);
  }).join();
  thread.join();
  EXPECT_EQ(*blocked, 3);
  EXPECT_EQ(**coroutine.join(), 3);
  EXPECT_GE(**changed.join(), 1);
  EXPECT_EQ(watch_waiters(rx), 0u);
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

// Coroutines and threads queue in one arrival order: a coroutine needing
// two permits is not overtaken by a thread needing one.
TEST(AsyncSemaphoreTest, CoroutinesAndThreadsShareOneQueue) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  Semaphore sem(1);
  auto held = sem.try_acquire();
  auto big = rt.spawn(take(sem, 2));
  ASSERT_TRUE(tolvek_test::eventually([&] { return sem.waiting() == 1; }));
  bool thread_got = false;
  std::thread thread([&] { thread_got = sem.acquire(CancelToken()).ok(); });
  ASSERT_TRUE(tolvek_test::eventually([&] { return sem.waiting() == 2; }));
  sem.add_permits(1);
  // One permit free, but the head needs two: the thread behind it waits.
  EXPECT_EQ(sem.waiting(), 2u);
  EXPECT_EQ(sem.available(), 1u);
  held.reset();
  EXPECT_EQ(**big.join(), 2u);  // first in line, served first
  thread.join();
  EXPECT_TRUE(thread_got);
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
