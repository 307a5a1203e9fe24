#include "runtime/watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace tolvek_runtime {
namespace {

using testing::finishes_promptly;

TEST(Watch, ReceiverSeesLatestValueAndTracksWhatItSaw) {
  auto [tx, rx] = make_watch<int>(1);
  EXPECT_EQ(rx.get(), 1);
  EXPECT_FALSE(rx.has_changed());
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  ASSERT_TRUE(rx.changed(CancelToken()).ok());  // returns at once: already newer
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.get(), 3);  // intermediate values may be skipped, never the latest
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  tx.send_modify([](int& v) { v += 10; });
  EXPECT_EQ(late.get_and_update(), 13);
  EXPECT_FALSE(late.has_changed());
}

TEST(Watch, WaitForChecksCurrentValueFirst) {
  auto [tx, rx] = make_watch<std::uint64_t>(7);
  EXPECT_EQ(rx.wait_for([](std::uint64_t t) { return t >= 5; }, CancelToken()).value(), 7u);
}

TEST(Watch, SenderGoneEndsWaitsThatCanNoLongerBeSatisfied) {
  Runtime rt;
  auto [tx, rx] = make_watch<int>(0);
  std::latch waiting(2);
  auto pred_waiter = rt.spawn([&, r = rx](const CancelToken& t) mutable {
    waiting.count_down();
    return r.wait_for([](int v) { return v > 100; }, t);
  });
  auto change_waiter = rt.spawn([&, r = rx](const CancelToken& t) mutable {
    waiting.count_down();
    return r.changed(t);
  });
  waiting.wait();
  tx.send(5);  // wakes the change waiter, not the predicate waiter
  ASSERT_TRUE(finishes_promptly(change_waiter));
  EXPECT_TRUE(change_waiter.join().ok());
  EXPECT_FALSE(pred_waiter.is_finished());
  { auto gone = std::move(tx); }
  ASSERT_TRUE(finishes_promptly(pred_waiter));
  EXPECT_EQ(pred_waiter.join().error(), RuntimeError::kClosed);
  EXPECT_TRUE(rx.is_closed());
  ASSERT_TRUE(rx.changed(CancelToken()).ok());  // the 5 it had not seen yet
  EXPECT_EQ(rx.changed(CancelToken()).error(), RuntimeError::kClosed);
}

TEST(Watch, CancellationReachesBlockedWaiter) {
  Runtime rt;
  auto [tx, rx] = make_watch<int>(0);
  CancelSource source;
  std::latch waiting(1);
  auto h = rt.spawn([&, r = rx]() mutable {
    waiting.count_down();
    return r.wait_for([](int v) { return v == 1; }, source.token());
  });
  waiting.wait();
  source.cancel();
  ASSERT_TRUE(finishes_promptly(h));
  EXPECT_EQ(h.join().error(), RuntimeError::kCancelled);
}

// The way sync and transact wait for a basis: many waiters, each for its own
// target, while a run loop advances the basis as fast as it can. Every
// waiter must wake (a lost wake-up would hang it) with a value at or past
// its target.
TEST(Watch, NoLostWakeUpsUnderContention) {
  Runtime rt;
  constexpr std::uint64_t kFinal = 2000;
  constexpr int kWaiters = 32;
  for (int round = 0; round < 5; ++round) {
    auto [tx, rx] = make_watch<std::uint64_t>(0);
    std::latch ready(kWaiters + 1);
    std::vector<JoinHandle<std::uint64_t>> waiters;
    for (int w = 0; w < kWaiters; ++w) {
      std::uint64_t target = kFinal * (w + 1) / kWaiters;
      waiters.push_back(rt.spawn([&ready, r = rx, target](const CancelToken& t) mutable {
        ready.arrive_and_wait();
        // Alternate the two ways of waiting.
        if (target % 2) return r.wait_for([target](std::uint64_t v) { return v >= target; }, t).value();
        while (r.get_and_update() < target) {
          if (!r.changed(t).ok()) return std::uint64_t{0};
        }
        return r.get();
      }));
    }
    ready.arrive_and_wait();
    for (std::uint64_t b = 1; b <= kFinal; ++b) tx.send(b);
    for (int w = 0; w < kWaiters; ++w) {
      ASSERT_TRUE(finishes_promptly(waiters[w])) << "waiter " << w << " missed its wake-up";
      EXPECT_GE(waiters[w].join(), kFinal * (w + 1) / kWaiters);
    }
  }
}

}  // namespace
}  // namespace tolvek_runtime
