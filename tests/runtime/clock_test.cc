#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "common/cancelled_first.h"
#include "runtime/async_runtime.h"
#include "runtime/async_sleep.h"
#include "runtime/async_test_util.h"
#include "runtime/manual_clock.h"

namespace tolvek_runtime {
namespace {

using namespace std::chrono_literals;
using testing::task_finishes;

TEST(ManualClock, TimersFireInDeadlineOrderWhenTimeReachesThem) {
  ManualClock clock;
  std::vector<int> fired;
  Timer late = clock.call_at(clock.now() + 30ms, [&] { fired.push_back(30); });
  Timer early = clock.call_at(clock.now() + 10ms, [&] { fired.push_back(10); });
  Timer tie = clock.call_at(clock.now() + 10ms, [&] { fired.push_back(11); });
  clock.advance(9ms);
  EXPECT_TRUE(fired.empty());
  clock.advance(1ms);
  EXPECT_EQ(fired, (std::vector<int>{10, 11}));
  clock.advance(1h);
  EXPECT_EQ(fired, (std::vector<int>{10, 11, 30}));
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(ManualClock, PastDeadlineFiresInlineAndDisarmedTimerNever) {
  ManualClock clock;
  bool inline_fired = false, disarmed_fired = false;
  Timer past = clock.call_at(clock.now(), [&] { inline_fired = true; });
  EXPECT_TRUE(inline_fired);
  {
    Timer t = clock.call_at(clock.now() + 1s, [&] { disarmed_fired = true; });
  }
  clock.advance(2s);
  EXPECT_FALSE(disarmed_fired);
}

// An awaited sleep on `clock`: true once it has slept its whole time.
asio::awaitable<bool> slept(Duration d, Clock& clock) {
  co_await async_sleep_for(d, clock);
  co_return true;
}

TEST(ManualClock, SleeperWakesExactlyWhenTimeReachesDeadline) {
  ManualClock clock;
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto sleeper = rt.spawn(slept(5s, clock));
  clock.wait_for_timers(1);  // the sleeper is asleep
  clock.advance(4999ms);
  EXPECT_FALSE(sleeper.is_finished());
  clock.advance(1ms);
  ASSERT_TRUE(task_finishes(sleeper));
  EXPECT_TRUE(*sleeper.join());
}

// The back-off pattern a connection uses: many sleepers, each woken by its
// own deadline and no other.
TEST(ManualClock, ManySleepersEachWokenByTheirOwnDeadline) {
  ManualClock clock;
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  std::vector<TaskHandle<bool>> sleepers;
  for (int i = 1; i <= 8; ++i) sleepers.push_back(rt.spawn(slept(std::chrono::seconds(i), clock)));
  clock.wait_for_timers(8);
  for (int i = 0; i < 8; ++i) {
    clock.advance(1s);
    ASSERT_TRUE(task_finishes(sleepers[i]));
    for (int j = i + 1; j < 8; ++j) EXPECT_FALSE(sleepers[j].is_finished());
  }
}

// The real clock's thread sleeps until its first deadline: a nearer timer
// armed later must wake it, also after far timers were armed and disarmed
// (the pattern of a stream racing every item against a far deadline).
TEST(RealClock, NearTimerArmedAfterFarOnesFiresOnTime) {
  Clock& clock = Clock::real();
  std::promise<void> started;
  Timer first = clock.call_at(clock.now() + 1ms, [&started] { started.set_value(); });
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  Timer far = clock.call_at(clock.now() + 60s, [] {});
  for (int i = 0; i < 3; ++i) {
    far = Timer();
    far = clock.call_at(clock.now() + 60s, [] {});
  }
  // Time for the clock's thread to fall asleep until the far deadline.
  std::this_thread::sleep_for(50ms);
  std::promise<void> fired;
  const auto armed = std::chrono::steady_clock::now();
  Timer near = clock.call_at(clock.now() + 20ms, [&fired] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - armed, 20ms);
}

TEST(Sleep, CancelledSleepReturnsPromptly) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  for (Clock* clock : {&Clock::real(), static_cast<Clock*>(nullptr)}) {
    ManualClock manual;
    Clock& c = clock ? *clock : manual;
    auto sleeper = rt.spawn(slept(60s, c));
    if (clock == nullptr) manual.wait_for_timers(1);
    sleeper.cancel();
    ASSERT_TRUE(task_finishes(sleeper));
    EXPECT_EQ(sleeper.join().error(), RuntimeError::kCancelled);
  }
}

TEST(Sleep, AlreadyCancelledTaskAndElapsedSleep) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  auto cancelled = rt.spawn(tolvek_test::cancelled_first(slept(60s, Clock::real())));
  cancelled.cancel();
  ASSERT_TRUE(task_finishes(cancelled));
  EXPECT_EQ(cancelled.join().error(), RuntimeError::kCancelled);
  EXPECT_TRUE(*rt.spawn(slept(0s, Clock::real())).join());
  EXPECT_TRUE(*rt.spawn(slept(1ms, Clock::real())).join());  // real clock, really short
}

}  // namespace
}  // namespace tolvek_runtime
