#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "runtime/async_blocking.h"
#include "runtime/async_runtime.h"
#include "runtime/async_test_util.h"
#include "runtime/test_util.h"

namespace tolvek_runtime {
namespace {

using testing::task_finishes;

asio::awaitable<bool> off_the_workers() {
  // The call runs on a pool thread, not on the worker that awaits it.
  AsyncRuntime* here = AsyncRuntime::current();
  bool on_pool = co_await run_blocking([] { return AsyncRuntime::current() == nullptr; });
  co_return on_pool&& AsyncRuntime::current() == here;
}

TEST(RunBlockingTest, RunsOnThePoolAndResumesOnAWorker) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 2});
  EXPECT_TRUE(*rt.spawn(off_the_workers()).join());
}

asio::awaitable<int> throwing() {
  co_return co_await run_blocking([]() -> int { throw std::runtime_error("blocking failed"); });
}

TEST(RunBlockingTest, AnExceptionReachesTheCoroutine) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto task = rt.spawn(throwing());
  EXPECT_THROW((void)task.join(), std::runtime_error);
}

// A call that only ends when its token is cancelled: cancelling the task
// ends the wait at once and cancels the token.
asio::awaitable<void> blocked_until_cancelled(std::atomic<bool>& started, std::atomic<bool>& saw_cancel) {
  co_await run_blocking([&started, &saw_cancel](const CancelToken& token) {
    started = true;
    testing::block_until_cancelled(token);
    saw_cancel = token.is_cancelled();
  });
}

TEST(RunBlockingTest, CancellingTheCoroutineCancelsTheCallsToken) {
  std::atomic<bool> started{false};
  std::atomic<bool> saw_cancel{false};
  {
    AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
    auto task = rt.spawn(blocked_until_cancelled(started, saw_cancel));
    ASSERT_TRUE(tolvek_test::eventually([&] { return started.load(); }));
    task.cancel();
    ASSERT_TRUE(task_finishes(task));
    EXPECT_EQ(task.join().error(), RuntimeError::kCancelled);
  }  // joins the pool: the call has ended
  EXPECT_TRUE(saw_cancel);
}

TEST(RunBlockingTest, OutsideARuntimeIsRefused) {
  // Run by this thread, which no runtime owns. (Not use_future: its
  // completion would start Asio's process-wide system thread pool.)
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, run_blocking([] { return 1; }), [&](std::exception_ptr e, int) { error = e; });
  io.run();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::logic_error);
}

}  // namespace
}  // namespace tolvek_runtime
