#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <memory>
#include <thread>

#include "runtime/async_oneshot.h"
#include "runtime/async_runtime.h"
#include "runtime/async_semaphore.h"
#include "runtime/async_sleep.h"
#include "runtime/async_test_util.h"
#include "runtime/manual_clock.h"
#include "runtime/oneshot.h"

namespace tolvek_runtime {
namespace {

using namespace std::chrono_literals;
using testing::LiveFrame;
using testing::task_finishes;

// Keeps the calling thread, and the threads it starts meanwhile, on the
// first CPU it may use.
class OneCpu {
 public:
  OneCpu() {
    pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
  }
  ~OneCpu() { pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_); }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t saved_;
};

// Runs the calling thread only when nothing else wants its CPU.
void lowest_priority() {
  sched_param none{};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
}

asio::awaitable<int> sleep_then(Duration d, ManualClock& clock, int value) {
  LiveFrame frame;
  co_await async_sleep_for(d, clock);
  co_return value;
}

TEST(AsyncSleepTest, ResumesWhenTheClockReachesTheDeadline) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  ManualClock clock;
  auto task = rt.spawn(sleep_then(5s, clock, 1));
  clock.wait_for_timers(1);
  clock.advance(4s);
  EXPECT_FALSE(task.is_finished());
  EXPECT_EQ(clock.pending_timers(), 1u);
  clock.advance(1s);
  EXPECT_EQ(*task.join(), 1);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(AsyncSleepTest, ADeadlineAlreadyPassedResumesAtOnce) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  ManualClock clock;
  EXPECT_EQ(*rt.spawn(sleep_then(0s, clock, 2)).join(), 2);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(AsyncSleepTest, CancellingASleepDisarmsItsTimer) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  ManualClock clock;
  auto task = rt.spawn(sleep_then(1h, clock, 3));
  clock.wait_for_timers(1);
  task.cancel();
  ASSERT_TRUE(task_finishes(task));
  EXPECT_EQ(task.join().error(), RuntimeError::kCancelled);
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_EQ(LiveFrame::count(), 0);
}

TEST(AsyncSleepTest, TheRealClockWakesASleep) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto task = rt.spawn([]() -> asio::awaitable<int> {
    co_await async_sleep_for(1ms);
    co_return 4;
  }());
  ASSERT_TRUE(task_finishes(task));
  EXPECT_EQ(*task.join(), 4);
}

// A thread outside the runtime wakes the task, the task ends and the runtime
// is destroyed at once, while the waking thread may still be on its way out
// of the wake: it must no longer refer to anything of the runtime's. The
// window is a few instructions wide. On one CPU, with the waking thread at
// the lowest priority, the worker it wakes preempts it in that window and
// everything else runs before it resumes, so a stale reference is reached
// after the runtime is gone, which the sanitizers report.
TEST(AsyncSleepTest, ARuntimeMayGoAsSoonAsAnOutsideWakeHasEndedItsTask) {
  OneCpu one_cpu;
  for (int round = 0; round < 50; ++round) {
    ManualClock clock;
    std::thread waker;
    {
      AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
      auto task = rt.spawn(sleep_then(1s, clock, round));
      clock.wait_for_timers(1);
      waker = std::thread([&clock] {
        lowest_priority();
        clock.advance(1s);
      });
      EXPECT_EQ(*task.join(), round);
    }
    waker.join();
  }
}

// The task's own outcome wraps the body's: Ok(reply or timeout) or kCancelled.
asio::awaitable<tolvek_core::Result<int, RuntimeError>> reply_by(OneshotReceiver<int> rx, TimePoint at,
                                                                 ManualClock& clock) {
  LiveFrame frame;
  co_return co_await with_deadline(async_recv(rx), at, clock);
}

// The reply and the deadline race; whichever comes first decides, and the
// loser's registration is gone (no timer armed, no receiver waiting).
TEST(WithDeadlineTest, TheFirstOfReplyAndDeadlineWins) {
  struct Case {
    const char* name;
    bool reply_first;
  };
  for (const Case& c : {Case{"reply first", true}, Case{"deadline first", false}}) {
    SCOPED_TRACE(c.name);
    AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
    ManualClock clock;
    auto [tx, rx] = make_oneshot<int>();
    auto task = rt.spawn(reply_by(std::move(rx), clock.now() + 10s, clock));
    clock.wait_for_timers(1);
    if (c.reply_first) {
      tx.send(5);
    } else {
      clock.advance(10s);
    }
    auto outcome = task.join();
    ASSERT_TRUE(outcome.ok());
    if (c.reply_first) {
      ASSERT_TRUE(outcome->ok());
      EXPECT_EQ(**outcome, 5);
    } else {
      ASSERT_FALSE(outcome->ok());
      EXPECT_EQ(outcome->error(), RuntimeError::kTimedOut);
      EXPECT_TRUE(tx.is_closed());  // the receive was cancelled and dropped
    }
    EXPECT_EQ(clock.pending_timers(), 0u);
    EXPECT_EQ(LiveFrame::count(), 0);
  }
}

asio::awaitable<tolvek_core::Result<SemaphorePermit, RuntimeError>> permit_by(Semaphore& sem, TimePoint at,
                                                                              ManualClock& clock) {
  co_return co_await with_deadline(async_acquire(sem), at, clock);
}

TEST(WithDeadlineTest, ATimedOutAcquireLeavesTheQueue) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  ManualClock clock;
  Semaphore sem(0);
  auto task = rt.spawn(permit_by(sem, clock.now() + 1s, clock));
  ASSERT_TRUE(tolvek_test::eventually([&] { return sem.waiting() == 1; }));
  clock.advance(1s);
  auto outcome = task.join();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->error(), RuntimeError::kTimedOut);
  EXPECT_EQ(sem.waiting(), 0u);
  sem.add_permits(1);
  EXPECT_TRUE(sem.try_acquire().has_value());  // nobody took the permit
}

TEST(WithDeadlineTest, CancellingTheTaskCancelsBothSides) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  ManualClock clock;
  auto [tx, rx] = make_oneshot<int>();
  auto task = rt.spawn(reply_by(std::move(rx), clock.now() + 10s, clock));
  clock.wait_for_timers(1);
  task.cancel();
  ASSERT_TRUE(task_finishes(task));
  EXPECT_EQ(task.join().error(), RuntimeError::kCancelled);
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(LiveFrame::count(), 0);
}

}  // namespace
}  // namespace tolvek_runtime
