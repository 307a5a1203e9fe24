/*
 * Pins down what cancellation promises to callbacks: they run once, in registration order, inline
 * when the token is already cancelled, and not at all once deregistered. The first tests use a
 * single thread; the later ones cancel from other threads while the test drops a registration or
 * other cancellers compete. A registration has to be kept in a variable for as long as its
 * callback is wanted, because letting go of it deregisters the callback.
 */
#include "runtime/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/test_util.h"

namespace tolvek_runtime {
namespace {

TEST(CancelToken, DefaultTokenIsNeverCancelledAndNeverCallsBack) {
  CancelToken token;
  bool called = false;
  auto reg = token.on_cancel([&] { called = true; });
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_FALSE(token.can_be_cancelled());
  EXPECT_FALSE(called);
}

TEST(CancelToken, CallbacksRunOnceInRegistrationOrder) {
  CancelSource source;
  std::vector<int> order;
  auto a = source.token().on_cancel([&] { order.push_back(1); });
  auto b = source.token().on_cancel([&] { order.push_back(2); });
  source.cancel();
  // The repeated cancel must add nothing; running the callbacks again would leave {1, 2, 1, 2}.
  source.cancel();
  EXPECT_TRUE(source.token().is_cancelled());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(CancelToken, RegisteringOnCancelledTokenRunsInline) {
  CancelSource source;
  source.cancel();
  bool called = false;
  auto reg = source.token().on_cancel([&] { called = true; });
  EXPECT_TRUE(called);
}

TEST(CancelToken, DeregisteredCallbackNeverRuns) {
  CancelSource source;
  bool called = false;
  auto reg = source.token().on_cancel([&] { called = true; });
  reg.reset();
  source.cancel();
  EXPECT_FALSE(called);
}

TEST(CancelToken, CallbackMayDeregisterItselfAndOthers) {
  CancelSource source;
  int calls = 0;
  CancelRegistration second;
  // The callback resets its own registration while it is running, so reset() must not wait for a
  // callback on its own thread, or this would deadlock. `second` is declared earlier so the lambda
  // can name it; it is dropped before its turn, which keeps calls at 1.
  CancelRegistration first = source.token().on_cancel([&] {
    ++calls;
    first.reset();
    second.reset();
  });
  second = source.token().on_cancel([&] { ++calls; });
  source.cancel();
  EXPECT_EQ(calls, 1);
}

// The registration's destructor must wait for a callback running on another
// thread, so state the callback touches can be destroyed right after.
TEST(CancelToken, DeregisterWaitsForRunningCallback) {
  // Deterministic: the callback is known to be running when reset() starts.
  {
    CancelSource source;
    std::atomic<bool> entered{false}, finished{false};
    auto reg = source.token().on_cancel([&] {
      entered = true;
      // Holds the callback open long enough that a reset() which did not wait would return with
      // `finished` still false.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
    std::thread canceller([&] { source.cancel(); });
    ASSERT_TRUE(testing::eventually([&] { return entered.load(); }));
    reg.reset();
    EXPECT_TRUE(finished.load()) << "reset() returned while the callback was running";
    canceller.join();
  }
  // Racing: whenever reset() returns, the callback has either not started
  // or finished, never half-run.
  for (int round = 0; round < 200; ++round) {
    CancelSource source;
    auto touched = std::make_unique<std::atomic<int>>(0);  // 1 running, 2 done
    // The callback captures the raw pointer, not the unique_ptr, which the test's thread resets
    // below.
    auto reg = source.token().on_cancel([p = touched.get()] {
      p->store(1);
      std::this_thread::yield();
      p->store(2);
    });
    std::thread canceller([&] { source.cancel(); });
    reg.reset();
    EXPECT_NE(touched->load(), 1) << "round " << round;
    touched.reset();  // would be a use-after-free if reset() returned early
    canceller.join();
  }
}

TEST(CancelToken, ConcurrentCancelRunsEachCallbackOnce) {
  CancelSource source;
  std::atomic<int> calls{0};
  std::vector<CancelRegistration> regs;
  for (int i = 0; i < 50; ++i) regs.push_back(source.token().on_cancel([&] { calls.fetch_add(1); }));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { source.cancel(); });
  for (auto& t : threads) t.join();
  // Four cancellers share 50 callbacks: 50 means each ran once, while 200 would mean every
  // canceller ran them all. All threads are joined first, so the count is final.
  EXPECT_EQ(calls.load(), 50);
}

}  // namespace
}  // namespace tolvek_runtime
