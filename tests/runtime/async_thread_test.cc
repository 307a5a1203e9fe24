/*
 * Checks how a coroutine awaits a blocking call through run_on_thread: the call's value or
 * exception comes back to it, cancellation reaches the call, and waiting calls keep no worker
 * busy. The cancellation tests share one path: waits_on_thread passes wait_for_cancel to
 * run_on_thread, the call raises `started` and blocks, and the test cancels only after seeing that
 * count. The call's -1 then travels back through the coroutine to join().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "runtime/async_runtime.h"
#include "runtime/async_test_util.h"
#include "runtime/async_thread.h"
#include "runtime/condition.h"

namespace tolvek_runtime {
namespace {

using testing::task_finishes;

// Blocks until its token is cancelled, then answers how it ended.
int wait_for_cancel(const CancelToken& token, std::atomic<int>& started) {
  started.fetch_add(1);
  std::mutex mu;
  Condition cond;
  std::unique_lock lock(mu);
  // The predicate stays false and nothing notifies the local cond, so the token is what ends this
  // wait.
  cond.wait(lock, token, [] { return false; });
  return token.is_cancelled() ? -1 : 0;
}

asio::awaitable<int> on_thread_value() {
  co_return co_await run_on_thread([](const CancelToken&) { return 7; }, CancelToken());
}

asio::awaitable<int> on_thread_throwing() {
  // The lambda only throws, so without the explicit int its return type would be deduced as void.
  co_return co_await run_on_thread([](const CancelToken&) -> int { throw std::runtime_error("failed"); },
                                   CancelToken());
}

TEST(RunOnThreadTest, TheValueOrTheExceptionReachesTheCoroutine) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  EXPECT_EQ(*rt.spawn(on_thread_value()).join(), 7);
  auto failing = rt.spawn(on_thread_throwing());
  EXPECT_THROW((void)failing.join(), std::runtime_error);
}

asio::awaitable<int> waits_on_thread(CancelToken cancel, std::atomic<int>& started) {
  // Whatever ends the wait, the coroutine resumes with the call's value.
  co_return co_await run_on_thread([&started](const CancelToken& token) { return wait_for_cancel(token, started); },
                                   std::move(cancel));
}

TEST(RunOnThreadTest, BothCancellationRoutesReachTheCallAndItsValueIsKept) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  for (bool by_token : {true, false}) {
    SCOPED_TRACE(by_token ? "token" : "task");
    std::atomic<int> started{0};
    CancelSource source;
    auto task = rt.spawn(waits_on_thread(source.token(), started));
    ASSERT_TRUE(tolvek_test::eventually([&] { return started.load() == 1; }));
    if (by_token) {
      source.cancel();
    } else {
      // `source` stays uncancelled on this route, so a -1 shows that cancelling the task cancelled
      // the token the call was given.
      task.cancel();
    }
    ASSERT_TRUE(task_finishes(task));
    auto outcome = task.join();
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome, -1);
  }
}

asio::awaitable<int> quick() { co_return 1; }

TEST(RunOnThreadTest, PendingCallsHoldNoWorker) {
  // Far more waiting calls than workers and blocking threads: a new task
  // still runs at once.
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  constexpr int kPending = 100;
  std::atomic<int> started{0};
  CancelSource source;
  std::vector<TaskHandle<int>> pending;
  for (int i = 0; i < kPending; ++i) pending.push_back(rt.spawn(waits_on_thread(source.token(), started)));
  // No call returns before source.cancel(), so reaching 100 means all 100 are in progress at once,
  // far beyond 2 workers and 1 blocking thread.
  ASSERT_TRUE(tolvek_test::eventually([&] { return started.load() == kPending; }));
  auto other = rt.spawn(quick());
  ASSERT_TRUE(task_finishes(other));
  EXPECT_EQ(*other.join(), 1);
  source.cancel();
  for (auto& task : pending) EXPECT_EQ(*task.join(), -1);
}

}  // namespace
}  // namespace tolvek_runtime
