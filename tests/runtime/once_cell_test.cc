/*
 * Exercises a cell that is filled at most once, by whichever caller holds its single permit. A
 * caller that succeeds stores the value, and callers get a pointer to that one stored object. A
 * caller whose initialiser fails or throws leaves the cell empty and passes the permit on. The
 * concurrent tests use latches and gates to hold an initialiser in the middle of its work while
 * another caller arrives.
 */
#include "runtime/once_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <vector>

#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime/test_util.h"

namespace tolvek_runtime {
namespace {

using testing::finishes_promptly;

// A caller's error type that wraps the runtime's, as outer modules do.
struct InitError {
  // Implicit on purpose: it lets the cell report its own failures, such as a cancelled wait, in
  // the caller's error type. The cancellation test reads it back from `runtime`.
  InitError(RuntimeError e) : runtime(e) {}
  explicit InitError(std::string m) : message(std::move(m)) {}
  std::optional<RuntimeError> runtime;
  std::string message;
};

using InitResult = tolvek_core::Result<std::string, InitError>;

TEST(OnceCell, InitialisesOnceAndKeepsTheValue) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  int calls = 0;
  // Success yields a pointer into the cell, not a copy, so the two results can be compared by
  // address below.
  auto first = cell.get_or_init(CancelToken(), [&] {
    ++calls;
    return std::string("hydrator");
  });
  ASSERT_TRUE(first.ok());
  auto second = cell.get_or_init(CancelToken(), [&] {
    ++calls;
    return std::string("other");
  });
  EXPECT_EQ(*second.value(), "hydrator");
  EXPECT_EQ(first.value(), second.value());  // same object
  EXPECT_EQ(calls, 1);
}

// Concurrent callers: exactly one initialiser runs, everyone gets its value.
TEST(OnceCell, ConcurrentCallersShareOneInitialisation) {
  Runtime rt;
  OnceCell<std::string> cell;
  std::atomic<int> calls{0};
  constexpr int kCallers = 16;
  std::latch go(kCallers);
  std::vector<JoinHandle<const std::string*>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(rt.spawn([&](const CancelToken& t) {
      // Holds the tasks until all 16 are running, so that they reach the empty cell close
      // together. The runtime must therefore be able to run 16 tasks at once.
      go.arrive_and_wait();
      return cell
          .get_or_init(t,
                       [&] {
                         calls.fetch_add(1);
                         return std::string("v");
                       })
          .value();
    }));
  }
  for (auto& c : callers) {
    const std::string* got = c.join();
    EXPECT_EQ(got, cell.get());
  }
  EXPECT_EQ(calls.load(), 1);
}

// A failed initialisation hands the permit to the next waiter, whose own
// initialiser then runs; the failure is reported to its caller only.
TEST(OnceCell, FailedInitHandsThePermitToTheNextWaiter) {
  Runtime rt;
  OnceCell<std::string> cell;
  // Lets the test decide when the first initialiser fails.
  auto [release_tx, release_rx] = make_oneshot<bool>();
  std::latch first_running(1);
  auto first = rt.spawn([&, rx = std::move(release_rx)](const CancelToken& t) mutable {
    return cell.get_or_try_init(t, [&]() -> InitResult {
      first_running.count_down();
      (void)rx.recv(t);
      return tolvek_core::Err{InitError("storage unavailable")};
    });
  });
  first_running.wait();  // the first caller holds the permit
  // The second caller may or may not be queued yet when the release is sent. Either way it cannot
  // initialise before the first one has failed, so the outcome is the same.
  auto second = rt.spawn([&](const CancelToken& t) {
    return cell.get_or_try_init(t, [] { return InitResult(std::string("second")); });
  });
  EXPECT_TRUE(release_tx.send(true));
  ASSERT_TRUE(finishes_promptly(first));
  auto r1 = first.join();
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().message, "storage unavailable");
  ASSERT_TRUE(finishes_promptly(second));
  EXPECT_EQ(*second.join().value(), "second");
  EXPECT_EQ(*cell.get(), "second");
}

TEST(OnceCell, ThrowingInitHandsThePermitBack) {
  OnceCell<int> cell;
  EXPECT_THROW((void)cell.get_or_init(CancelToken(), []() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  // Succeeds only if the throw left the cell empty and the permit free.
  EXPECT_EQ(*cell.get_or_init(CancelToken(), [] { return 4; }).value(), 4);
}

// A waiter behind a slow initialiser can be cancelled promptly, and leaving
// the queue does not disturb the initialiser.
TEST(OnceCell, CancellationReachesWaiterBehindSlowInit) {
  Runtime rt;
  OnceCell<std::string> cell;
  CancelSource init_gate;
  std::latch init_running(1);
  auto slow = rt.spawn([&](const CancelToken& t) {
    return cell.get_or_init(t, [&] {
      init_running.count_down();
      // With no permits to give, the acquire ends only when `init_gate` is cancelled. Its result
      // is ignored, so the initialiser then goes on to return its value.
      Semaphore never(0);
      (void)never.acquire(init_gate.token());
      return std::string("slow");
    });
  });
  init_running.wait();
  CancelSource waiter_cancel;
  std::latch waiter_started(1);
  // Waits on the token of its own source, so the cancel below ends this wait and leaves the slow
  // task alone.
  auto waiter = rt.spawn([&] {
    waiter_started.count_down();
    return cell.get_or_try_init(waiter_cancel.token(), [] { return InitResult(std::string("never")); });
  });
  // Shows that the task has started, not that it is already queued. A cancel that comes before the
  // wait must give the same error.
  waiter_started.wait();
  waiter_cancel.cancel();
  ASSERT_TRUE(finishes_promptly(waiter));
  auto r = waiter.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().runtime, RuntimeError::kCancelled);
  // Opened only after the waiter has returned, which proves that the waiter did not need the
  // initialiser to finish.
  init_gate.cancel();
  EXPECT_EQ(*slow.join().value(), "slow");
}

}  // namespace
}  // namespace tolvek_runtime
