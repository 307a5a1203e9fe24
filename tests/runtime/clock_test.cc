#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "runtime/manual_clock.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"
#include "runtime/test_util.h"

namespace tolvek_runtime {
namespace {

using namespace std::chrono_literals;
using testing::finishes_promptly;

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

TEST(ManualClock, SleeperWakesExactlyWhenTimeReachesDeadline) {
  ManualClock clock;
  Runtime rt;
  auto sleeper = rt.spawn([&](const CancelToken& token) { return sleep_for(5s, token, clock).ok(); });
  clock.wait_for_timers(1);  // the sleeper is asleep
  clock.advance(4999ms);
  EXPECT_FALSE(sleeper.is_finished());
  clock.advance(1ms);
  ASSERT_TRUE(finishes_promptly(sleeper));
  EXPECT_TRUE(sleeper.join());
}

// The back-off pattern a connection uses: many sleepers, each woken by its
// own deadline and no other.
TEST(ManualClock, ManySleepersEachWokenByTheirOwnDeadline) {
  ManualClock clock;
  Runtime rt;
  std::vector<JoinHandle<bool>> sleepers;
  for (int i = 1; i <= 8; ++i) {
    sleepers.push_back(rt.spawn([&clock, i](const CancelToken& token) {
      return sleep_for(std::chrono::seconds(i), token, clock).ok();
    }));
  }
  clock.wait_for_timers(8);
  for (int i = 0; i < 8; ++i) {
    clock.advance(1s);
    ASSERT_TRUE(finishes_promptly(sleepers[i]));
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
  for (Clock* clock : {&Clock::real(), static_cast<Clock*>(nullptr)}) {
    ManualClock manual;
    Clock& c = clock ? *clock : manual;
    CancelSource source;
    std::latch started(1);
    auto h = spawn([&](const CancelToken&) {
      started.count_down();
      return sleep_for(60s, source.token(), c);
    });
    started.wait();
    source.cancel();
    ASSERT_TRUE(finishes_promptly(h));
    auto r = h.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), RuntimeError::kCancelled);
  }
}

TEST(Sleep, AlreadyCancelledTokenAndElapsedDeadline) {
  CancelSource cancelled;
  cancelled.cancel();
  EXPECT_FALSE(sleep_for(60s, cancelled.token()).ok());
  // A deadline already passed wins over the cancellation.
  EXPECT_TRUE(sleep_for(0s, cancelled.token()).ok());
  EXPECT_TRUE(sleep_for(1ms, CancelToken()).ok());  // real clock, really short
}

TEST(Deadline, ExpiresWithTheClockAndReportsWhy) {
  ManualClock clock;
  CancelSource parent;
  Deadline by_time(parent.token(), 100ms, clock);
  Deadline by_parent(parent.token(), 1h, clock);
  clock.advance(99ms);
  EXPECT_FALSE(by_time.token().is_cancelled());
  clock.advance(1ms);
  EXPECT_TRUE(by_time.token().is_cancelled());
  EXPECT_TRUE(by_time.expired());
  EXPECT_FALSE(by_parent.token().is_cancelled());
  parent.cancel();
  EXPECT_TRUE(by_parent.token().is_cancelled());
  EXPECT_FALSE(by_parent.expired());
}

TEST(Deadline, GivesABlockedWaitATimeout) {
  ManualClock clock;
  Runtime rt;
  auto h = rt.spawn([&] {
    Deadline d(CancelToken(), 30s, clock);
    return sleep_for(1h, d.token(), clock).ok();
  });
  clock.wait_for_timers(2);
  clock.advance(30s);
  ASSERT_TRUE(finishes_promptly(h));
  EXPECT_FALSE(h.join());
}

}  // namespace
}  // namespace tolvek_runtime
