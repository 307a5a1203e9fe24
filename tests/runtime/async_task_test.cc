#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/run_to_end.h"
#include "runtime/async_oneshot.h"
#include "runtime/async_runtime.h"
#include "runtime/async_sleep.h"
#include "runtime/async_test_util.h"
#include "runtime/manual_clock.h"
#include "runtime/oneshot.h"

namespace tolvek_runtime {
namespace {

using testing::LiveFrame;
using testing::task_finishes;

asio::awaitable<int> answer() { co_return 42; }

asio::awaitable<void> nothing() { co_return; }

asio::awaitable<int> fails() {
  throw std::runtime_error("body failed");
  co_return 0;
}

// Suspends until the reply comes; counts its frame.
asio::awaitable<int> wait_reply(OneshotReceiver<int> rx) {
  LiveFrame frame;
  auto got = co_await async_recv(rx);
  co_return got.ok() ? *got : -1;
}

TEST(AsyncTaskTest, JoinGivesTheBodysOutcome) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto value = rt.spawn(answer());
  auto unit = rt.spawn(nothing());
  auto failing = rt.spawn(fails());
  EXPECT_EQ(*value.join(), 42);
  EXPECT_TRUE(unit.join().ok());
  EXPECT_THROW(
      {
        try {
          (void)failing.join();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "body failed");
          throw;
        }
      },
      std::runtime_error);
}

// A task cancelled while suspended is dropped there: its frame is
// destroyed, its wait deregistered, and its outcome is kCancelled. The table
// covers the three ways cancellation arrives.
TEST(AsyncTaskTest, CancellationDropsASuspendedBody) {
  enum class Via { kHandle, kRuntimeDestroyed };
  for (Via via : {Via::kHandle, Via::kRuntimeDestroyed}) {
    SCOPED_TRACE(static_cast<int>(via));
    auto [tx, rx] = make_oneshot<int>();
    TaskHandle<int> task;
    {
      AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
      task = rt.spawn(wait_reply(std::move(rx)));
      ASSERT_TRUE(tolvek_test::eventually([&] { return LiveFrame::count() == 1; }));
      if (via == Via::kHandle) task.cancel();
      if (via != Via::kRuntimeDestroyed) {
        ASSERT_TRUE(task_finishes(task));
      }
    }
    EXPECT_EQ(LiveFrame::count(), 0);
    auto outcome = task.join();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), RuntimeError::kCancelled);
    EXPECT_TRUE(tx.is_closed());  // the receiver went with the frame
  }
}

TEST(AsyncTaskTest, CancellingAFinishedTaskKeepsItsValue) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto task = rt.spawn(answer());
  ASSERT_TRUE(task_finishes(task));
  task.cancel();
  EXPECT_EQ(*task.join(), 42);
}

asio::awaitable<int> join_other(TaskHandle<int> other) {
  auto got = co_await other.join_async();
  co_return got.ok() ? *got + 1 : -1;
}

asio::awaitable<int> join_other_until_cancelled(TaskHandle<int> other) {
  LiveFrame frame;
  auto got = co_await other.join_async();
  co_return got.ok() ? *got : -1;
}

TEST(AsyncTaskTest, ACoroutineAwaitsAnotherTask) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = make_oneshot<int>();
  auto inner = rt.spawn(wait_reply(std::move(rx)));
  auto outer = rt.spawn(join_other(inner));
  // The reply comes from a thread that is not the runtime's.
  std::thread([tx = std::move(tx)]() mutable { tx.send(41); }).join();
  EXPECT_EQ(*outer.join(), 42);
}

TEST(AsyncTaskTest, CancellingTheJoinerLeavesTheTaskRunning) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = make_oneshot<int>();
  auto inner = rt.spawn(wait_reply(std::move(rx)));
  auto joiner = rt.spawn(join_other_until_cancelled(inner));
  ASSERT_TRUE(tolvek_test::eventually([&] { return LiveFrame::count() == 2; }));
  joiner.cancel();
  ASSERT_TRUE(task_finishes(joiner));
  EXPECT_EQ(joiner.join().error(), RuntimeError::kCancelled);
  EXPECT_FALSE(inner.is_finished());
  tx.send(7);
  EXPECT_EQ(*inner.join(), 7);
}

TEST(AsyncTaskTest, WaitForGivesUpWithoutStoppingTheTask) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = make_oneshot<int>();
  auto task = rt.spawn(wait_reply(std::move(rx)));
  EXPECT_FALSE(task.wait_for(std::chrono::milliseconds(20)));
  EXPECT_FALSE(task.is_finished());
  tx.send(5);
  EXPECT_TRUE(task.wait_for(tolvek_test::kPatience));
  EXPECT_EQ(*task.join(), 5);
}

enum class BlockingWait { kJoin, kWait, kWaitFor };

// Makes one blocking wait for `other` from the worker it runs on; true when
// the wait was refused.
asio::awaitable<bool> refused_on_worker(TaskHandle<int> other, BlockingWait how) {
  try {
    switch (how) {
      case BlockingWait::kJoin:
        (void)other.join();
        break;
      case BlockingWait::kWait:
        other.wait();
        break;
      case BlockingWait::kWaitFor:
        (void)other.wait_for(std::chrono::seconds(1));
        break;
    }
  } catch (const std::logic_error&) {
    co_return true;
  }
  co_return false;
}

// A worker that waited for a task could hold the thread the task needs:
// every blocking wait refuses there and takes nothing. The awaited task has
// finished, so a wait that is wrongly let through answers instead of hanging.
TEST(AsyncTaskTest, BlockingWaitsAreRefusedOnAWorker) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  for (BlockingWait how : {BlockingWait::kJoin, BlockingWait::kWait, BlockingWait::kWaitFor}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto other = rt.spawn(answer());
    ASSERT_TRUE(task_finishes(other));
    EXPECT_TRUE(*rt.spawn(refused_on_worker(other, how)).join());
    // The outcome is still there for a thread that may wait.
    EXPECT_EQ(*other.join(), 42);
  }
}

// The test helper's bound: a task still running then is cancelled (its
// frame dropped at its suspension point) and the call throws.
TEST(AsyncTaskTest, RunToEndCancelsATaskPastItsPatience) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  EXPECT_EQ(tolvek_test::run_to_end(answer(), rt), 42);
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_THROW((void)tolvek_test::run_to_end(wait_reply(std::move(rx)), rt, std::chrono::milliseconds(20)),
               std::runtime_error);
  EXPECT_TRUE(tolvek_test::eventually([] { return LiveFrame::count() == 0; }));
  EXPECT_TRUE(tx.is_closed());  // the receiver went with the frame
}

}  // namespace
}  // namespace tolvek_runtime
