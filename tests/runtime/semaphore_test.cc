// The semaphore's permits and its arrival-ordered queue, acquired by
// coroutines: permits handed back on drop, service in arrival order, close,
// and mutual exclusion under contention with cancelled waiters.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/async_runtime.h"
#include "runtime/async_semaphore.h"
#include "runtime/async_test_util.h"
#include "runtime/test_util.h"

namespace tolvek_runtime {
namespace {

using testing::eventually;
using testing::task_finishes;
using Acquired = tolvek_core::Result<SemaphorePermit, RuntimeError>;

asio::awaitable<Acquired> acquire(Semaphore& sem, std::size_t n) { co_return co_await async_acquire(sem, n); }

TEST(Semaphore, PermitsAreHandedBackOnDrop) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  Semaphore sem(2);
  {
    auto a = rt.spawn(acquire(sem, 1)).join();
    ASSERT_TRUE(a.ok() && a->ok());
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

// The permit, with the waiter's place in the order served.
asio::awaitable<SemaphorePermit> acquire_in_order(Semaphore& sem, std::size_t n, int me, std::mutex& mu,
                                                  std::vector<int>& order) {
  auto p = co_await async_acquire(sem, n);
  std::lock_guard lock(mu);
  order.push_back(me);
  co_return std::move(p).value();
}

// Waiters queued one after another get permits in that order, and a big
// request at the head is not overtaken by small ones behind it. Waiters keep
// their permits, so each added permit serves at most the head.
TEST(Semaphore, PermitsGoToWaitersInArrivalOrder) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  Semaphore sem(0);
  std::mutex mu;
  std::vector<int> order;
  std::vector<TaskHandle<SemaphorePermit>> waiters;
  const std::vector<std::size_t> needs = {3, 1, 1, 2, 1, 1};
  for (std::size_t i = 0; i < needs.size(); ++i) {
    waiters.push_back(rt.spawn(acquire_in_order(sem, needs[i], static_cast<int>(i), mu, order)));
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
  for (auto& w : waiters) permits.push_back(std::move(w.join()).value());
  EXPECT_EQ(sem.available(), 0u);
  permits.clear();
  EXPECT_EQ(sem.available(), 9u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  Semaphore sem(0);
  auto waiter = rt.spawn(acquire(sem, 1));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  sem.close();
  ASSERT_TRUE(task_finishes(waiter));
  auto r = waiter.join();
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), RuntimeError::kClosed);
  EXPECT_EQ(rt.spawn(acquire(sem, 1)).join()->error(), RuntimeError::kClosed);
  EXPECT_FALSE(sem.try_acquire().has_value());
}

struct Contention {
  std::atomic<int> inside{0}, max_inside{0}, entered{0};
};

// 500 turns holding the one permit, until the task is cancelled.
asio::awaitable<void> take_turns(Semaphore& sem, Contention& c) {
  for (int i = 0; i < 500; ++i) {
    auto p = co_await async_acquire(sem);
    if (!p.ok()) co_return;
    const int now = c.inside.fetch_add(1) + 1;
    int seen = c.max_inside.load();
    while (now > seen && !c.max_inside.compare_exchange_weak(seen, now)) {
    }
    c.entered.fetch_add(1);
    c.inside.fetch_sub(1);
  }
}

// Under contention, a permit is never held by two at once, none is lost, and
// cancelled waiters do not strand it.
TEST(Semaphore, MutualExclusionUnderContentionWithCancellation) {
  AsyncRuntime rt({.worker_threads = 4, .blocking_threads = 1});
  Semaphore sem(1);
  Contention c;
  std::vector<TaskHandle<void>> workers;
  for (int w = 0; w < 8; ++w) workers.push_back(rt.spawn(take_turns(sem, c)));
  for (std::size_t w = 1; w < workers.size(); w += 2) workers[w].cancel();
  for (auto& w : workers) ASSERT_TRUE(task_finishes(w));
  EXPECT_EQ(c.max_inside.load(), 1);
  EXPECT_GE(c.entered.load(), 4 * 500);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiting(), 0u);
}

}  // namespace
}  // namespace tolvek_runtime
