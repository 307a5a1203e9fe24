/*
 * Tests a runtime with two pools, one for tasks and one for blocking work, both reached through
 * join handles. A join passes on the task's value or exception, and cancellation travels from a
 * handle, a parent token or an owning wrapper to the token the task receives. Latches make sure a
 * task is really running before it is cancelled, and gates hold tasks in place so that queueing
 * can be observed. The remaining tests cover thread limits, idle threads, shutdown and tasks that
 * join other tasks.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/sleep.h"
#include "runtime/test_util.h"

namespace tolvek_runtime {
namespace {

using namespace std::chrono_literals;

using testing::eventually;
using testing::finishes_promptly;

// Blocks until released, like a run loop waiting on the network.
struct Gate {
  // Cancellation serves as a one-way switch: once released, the gate stays open and later calls to
  // block() return at once.
  CancelSource source;
  void release() { source.cancel(); }
  void block() const {
    Condition c;
    std::mutex mu;
    std::unique_lock lock(mu);
    // The predicate is always false and the condition is local to the call, so only the token can
    // end the wait.
    c.wait(lock, source.token(), [] { return false; });
  }
};

TEST(Runtime, JoinReturnsValueAndRethrowsException) {
  Runtime rt;
  EXPECT_EQ(rt.spawn([] { return 42; }).join(), 42);
  EXPECT_EQ(rt.spawn_blocking([](const CancelToken&) { return std::string("blob"); }).join(), "blob");
  auto failing = rt.spawn([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.join(), std::runtime_error);
  auto move_only = std::make_unique<int>(7);
  EXPECT_EQ(rt.spawn([p = std::move(move_only)] { return *p; }).join(), 7);
  bool ran = false;
  rt.spawn([&] { ran = true; }).join();
  EXPECT_TRUE(ran);
}

TEST(Runtime, TaskCapturesAreReleasedBeforeJoinReturns) {
  Runtime rt;
  auto shared = std::make_shared<int>(1);
  rt.spawn([copy = shared] { return *copy; }).join();
  // The capture raised the count to 2. It must be back to 1 as soon as join returns, not some time
  // later.
  EXPECT_EQ(shared.use_count(), 1);
}

// A task that sleeps for a minute unless cancelled; `started` lets the test
// cancel it once it is really asleep rather than before it starts.
auto long_sleeper(std::latch& started) {
  return [&started](const CancelToken& token) {
    started.count_down();
    // Its token ends on either the parent's cancellation or the timeout. The task returns true
    // only for the timeout, so the tests expect false from join.
    Deadline minute(token, 60s);
    testing::block_until_cancelled(minute.token());
    return minute.expired();
  };
}

TEST(Runtime, AbortReachesTaskBlockedInLongSleep) {
  std::latch started(1);
  auto handle = spawn(long_sleeper(started));
  started.wait();
  handle.abort();
  ASSERT_TRUE(finishes_promptly(handle));
  EXPECT_FALSE(handle.join());
}

TEST(Runtime, ParentCancellationReachesTask) {
  CancelSource connection;
  std::latch started(1);
  auto handle = spawn(long_sleeper(started), connection.token());
  started.wait();
  connection.cancel();
  ASSERT_TRUE(finishes_promptly(handle));
  EXPECT_FALSE(handle.join());
}

TEST(Runtime, AbortOnDropCancelsTask) {
  JoinHandle<bool> observer;
  std::latch started(1);
  {
    AbortOnDrop<bool> owned(spawn(long_sleeper(started)));
    // A second handle to the same task, kept so that the result can be read after the owner is
    // gone.
    observer = owned.handle();
    started.wait();
  }
  ASSERT_TRUE(finishes_promptly(observer));
  EXPECT_FALSE(observer.join());
}

TEST(Runtime, TaskAbortedBeforeStartNeverRuns) {
  // The single thread is held at the gate by the first task, so the second is still queued when it
  // is aborted.
  Runtime rt({.max_task_threads = 1});
  Gate gate;
  auto first = rt.spawn([&] { gate.block(); });
  std::atomic<bool> ran{false};
  auto second = rt.spawn([&] { ran = true; });
  second.abort();
  gate.release();
  first.join();
  EXPECT_THROW(second.join(), TaskCancelled);
  EXPECT_FALSE(ran.load());
}

TEST(Runtime, JoinWithTokenGivesUpWithoutStoppingTask) {
  Runtime rt;
  Gate gate;
  auto handle = rt.spawn([&] {
    gate.block();
    return 5;
  });
  CancelSource waiter;
  // Cancelled before the join, so the join gives up without depending on timing.
  waiter.cancel();
  auto r = handle.join(waiter.token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RuntimeError::kCancelled);
  gate.release();
  // Giving up did not use up the result; the same handle can still deliver it.
  EXPECT_EQ(handle.join(CancelToken()).value(), 5);
}

// Long-lived tasks (run loops) blocked at once must not keep a new task, or
// the blocking work they wait for, from running.
TEST(Runtime, LongBlockedTasksDoNotStarveOthers) {
  Runtime rt;
  Gate gate;
  constexpr int kLongTasks = 32;
  std::latch all_blocked(kLongTasks);
  std::vector<JoinHandle<void>> long_tasks;
  for (int i = 0; i < kLongTasks; ++i) {
    long_tasks.push_back(rt.spawn([&] {
      all_blocked.count_down();
      gate.block();
    }));
  }
  all_blocked.wait();
  // Needs a free thread in both pools, since the task itself waits for the blocking job.
  auto task = rt.spawn([&] { return rt.spawn_blocking([] { return 3; }).join(); });
  EXPECT_TRUE(finishes_promptly(task));
  gate.release();
  for (auto& h : long_tasks) h.join();
  EXPECT_EQ(task.join(), 3);
}

TEST(Runtime, BlockingPoolIsBoundedAndQueuesTheRest) {
  Runtime rt({.max_blocking_threads = 2});
  std::atomic<int> running{0}, peak{0};
  std::vector<JoinHandle<void>> jobs;
  for (int i = 0; i < 16; ++i) {
    jobs.push_back(rt.spawn_blocking([&] {
      int now = running.fetch_add(1) + 1;
      int seen = peak.load();
      // Raises the peak to `now` unless it is already as high. A failed exchange reloads `seen`:
      // with now = 2 and another thread having just stored 2, the loop stops.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
      running.fetch_sub(1);
    }));
  }
  for (auto& j : jobs) j.join();
  // An upper bound only; the jobs may happen never to overlap.
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE(rt.blocking_threads(), 2u);
}

TEST(Runtime, IdleThreadsRetire) {
  Runtime rt({.idle_timeout = 1ms});
  std::vector<JoinHandle<int>> jobs;
  for (int i = 0; i < 8; ++i) jobs.push_back(rt.spawn_blocking([i] { return i; }));
  for (auto& j : jobs) j.join();
  // Polled, because a thread leaves some time after its last job and not when that job is joined.
  EXPECT_TRUE(eventually([&] { return rt.blocking_threads() == 0; }));
}

TEST(Runtime, DestructorRunsQueuedTasks) {
  // Declared outside the block because the runtime's destructor still runs tasks that refer to it.
  std::atomic<int> done{0};
  {
    Runtime rt({.max_task_threads = 1});
    // The handles are dropped at once, which must not cancel the tasks.
    for (int i = 0; i < 20; ++i) (void)rt.spawn([&] { done.fetch_add(1); });
  }
  EXPECT_EQ(done.load(), 20);
}

TEST(Runtime, TasksMaySpawnAndJoinTasks) {
  std::function<int(int)> fib = [&](int n) -> int {
    if (n < 2) return n;
    // Each level spawns n - 1, computes n - 2 on its own thread and then blocks in join, so
    // waiting tasks must not use up the threads. For n = 3 the spawned fib(2) gives 1 and fib(1)
    // gives 1, in total 2.
    auto a = spawn([&, n] { return fib(n - 1); });
    int b = fib(n - 2);
    return a.join() + b;
  };
  EXPECT_EQ(spawn([&] { return fib(10); }).join(), 55);
}

}  // namespace
}  // namespace tolvek_runtime
