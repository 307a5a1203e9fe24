#include "runtime/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace tolvek_runtime {
namespace {

using testing::eventually;
using testing::finishes_promptly;

TEST(Semaphore, PermitsAreHandedBackOnDrop) {
  Semaphore sem(2);
  {
    auto a = sem.acquire(CancelToken());
    ASSERT_TRUE(a.ok());
    EXPECT_FALSE(sem.try_acquire(2).has_value());
    EXPECT_EQ(sem.available(), 1u);
  }
  EXPECT_EQ(sem.available(), 2u);
  auto moved = sem.try_acquire(2);
  ASSERT_TRUE(moved.has_value());
  SemaphorePermit other = std::move(*moved);
  EXPECT_EQ(sem.available(), 0u);
  other.release();
  EXPECT_EQ(sem.available(), 2u);
}

// Waiters queued one after another get permits in that order, and a big
// request at the head is not overtaken by small ones behind it. Waiters keep
// their permits, so each added permit serves at most the head.
TEST(Semaphore, PermitsGoToWaitersInArrivalOrder) {
  Runtime rt;
  Semaphore sem(0);
  std::mutex mu;
  std::vector<int> order;
  std::vector<JoinHandle<SemaphorePermit>> waiters;
  const std::vector<std::size_t> needs = {3, 1, 1, 2, 1, 1};
  for (std::size_t i = 0; i < needs.size(); ++i) {
    waiters.push_back(rt.spawn([&, i](const CancelToken& token) {
      auto p = sem.acquire(token, needs[i]);
      std::lock_guard lock(mu);
      order.push_back(static_cast<int>(i));
      return std::move(p).value();
    }));
    ASSERT_TRUE(eventually([&] { return sem.waiting() == i + 1; }));
  }
  auto served = [&] {
    std::lock_guard lock(mu);
    return order;
  };
  // After each added permit: how many waiters have been served.
  const std::vector<std::size_t> expected_served = {0, 0, 1, 2, 3, 3, 4, 5, 6};
  for (std::size_t n : expected_served) {
    sem.add_permits(1);
    ASSERT_TRUE(eventually([&] { return served().size() == n; }));
    EXPECT_EQ(sem.waiting(), needs.size() - n);
  }
  EXPECT_EQ(served(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  std::vector<SemaphorePermit> permits;
  for (auto& w : waiters) permits.push_back(w.join());
  EXPECT_EQ(sem.available(), 0u);
  permits.clear();
  EXPECT_EQ(sem.available(), 9u);
}

TEST(Semaphore, CancelledHeadWaiterLetsTheNextProceed) {
  Runtime rt;
  Semaphore sem(1);
  auto held = sem.acquire(CancelToken());
  ASSERT_TRUE(held.ok());
  sem.add_permits(1);  // 1 free, but the head wants 2
  CancelSource head_cancel;
  auto head = rt.spawn([&] { return sem.acquire(head_cancel.token(), 2).ok(); });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  auto next = rt.spawn([&](const CancelToken& t) { return sem.acquire(t, 1).ok(); });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
  head_cancel.cancel();
  ASSERT_TRUE(finishes_promptly(head));
  EXPECT_FALSE(head.join());
  ASSERT_TRUE(finishes_promptly(next));
  EXPECT_TRUE(next.join());
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
  Runtime rt;
  Semaphore sem(0);
  auto waiter = rt.spawn([&](const CancelToken& t) { return sem.acquire(t); });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  sem.close();
  ASSERT_TRUE(finishes_promptly(waiter));
  auto r = waiter.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RuntimeError::kClosed);
  EXPECT_EQ(sem.acquire(CancelToken()).error(), RuntimeError::kClosed);
}

// Under contention, a permit is never held by two at once, none is lost, and
// cancelled waiters do not strand it.
TEST(Semaphore, MutualExclusionUnderContentionWithCancellation) {
  Runtime rt;
  Semaphore sem(1);
  std::atomic<int> inside{0}, max_inside{0}, entered{0};
  std::vector<JoinHandle<void>> workers;
  CancelSource cancel_half;
  for (int w = 0; w < 8; ++w) {
    CancelToken tok = (w % 2) ? cancel_half.token() : CancelToken();
    workers.push_back(rt.spawn([&, tok] {
      for (int i = 0; i < 500; ++i) {
        auto p = sem.acquire(tok);
        if (!p.ok()) return;
        const int now = inside.fetch_add(1) + 1;
        int seen = max_inside.load();
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        entered.fetch_add(1);
        inside.fetch_sub(1);
      }
    }));
  }
  cancel_half.cancel();
  for (auto& w : workers) ASSERT_TRUE(finishes_promptly(w));
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_GE(entered.load(), 4 * 500);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiting(), 0u);
}

}  // namespace
}  // namespace tolvek_runtime
