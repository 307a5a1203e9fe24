/*
 * Exercises a cell that is filled at most once by whichever caller builds first, in a blocking and
 * an awaitable form. Racing callers must share one build and get the same address; when a build
 * throws, its own caller gets the exception, the cell stays empty and another caller builds. The
 * asynchronous fixture holds builds at a gate, so a test can spawn callers, see that exactly one
 * build has started, and only then let it finish. Counters for builds and failures show who did
 * the work.
 */
#include "db/build_once_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_runtime.h"
#include "runtime/async_test_util.h"

namespace tolvek_db {
namespace {

TEST(BuildOnceCellTest, RacingFirstReadersBuildOnce) {
  // Each round takes a new cell, because a filled one cannot race again.
  for (int round = 0; round < 20; ++round) {
    BuildOnceCell<std::vector<int>> cell;
    std::atomic<int> builds{0};
    std::atomic<bool> go{false};
    std::vector<const std::vector<int>*> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // Keeps the address of the result, so the check below proves that all threads share one
        // object and not equal copies.
        seen[t] = &cell.get_or_init([&] {
          builds.fetch_add(1);
          std::this_thread::yield();
          return std::vector<int>(1000, round);
        });
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(builds.load(), 1);
    for (auto* p : seen) EXPECT_EQ(p, cell.get());
    // Reads the last element, which holds the round number only if the whole vector was built.
    EXPECT_EQ((*cell.get())[999], round);
  }
}

TEST(BuildOnceCellTest, FailedBuildLeavesTheCellEmptyForTheNextCaller) {
  BuildOnceCell<std::string> cell;
  EXPECT_THROW(cell.get_or_init([]() -> std::string { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(cell.get_or_init([] { return std::string("built"); }), "built");
  // The second builder is not used once the cell is full.
  EXPECT_EQ(cell.get_or_init([] { return std::string("again"); }), "built");
}

TEST(BuildOnceCellTest, WaitersTakeOverWhenTheBuilderThrows) {
  BuildOnceCell<int> cell;
  std::atomic<int> attempts{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      try {
        cell.get_or_init([&] {
          // The first two builds fail; a later one succeeds.
          if (attempts.fetch_add(1) < 2) throw std::runtime_error("transient");
          return 42;
        });
      } catch (const std::runtime_error&) {
        failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 42);
  // Each failed build throws in exactly one caller and one build succeeds: with two failures that
  // is 3 attempts, and the other callers get 42 without building.
  EXPECT_EQ(attempts.load(), failures.load() + 1);
}

TEST(BuildOnceCellTest, SetFillsOnlyAnEmptyCell) {
  BuildOnceCell<int> cell;
  EXPECT_TRUE(cell.set(1));
  EXPECT_FALSE(cell.set(2));
  EXPECT_EQ(cell.get_or_init([] { return 3; }), 1);
}

TEST(BuildOnceCellTest, BuildThatNeedsItsOwnCellThrowsInsteadOfHanging) {
  BuildOnceCell<int> cell;
  // The inner call asks for the value that the outer call on the same thread is still building.
  // Waiting would never end, so it must throw, and the exception also ends the outer build and
  // leaves the cell empty.
  EXPECT_THROW(cell.get_or_init([&] { return cell.get_or_init([] { return 1; }) + 1; }), std::logic_error);
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(cell.get_or_init([] { return 5; }), 5);
}

// The awaitable form on a runtime of two workers: while one worker builds,
// the callers waiting for that build hold no thread, so the other worker
// still runs unrelated tasks.
class BuildOnceCellAsyncTest : public ::testing::Test {
 protected:
  // A build still waiting at the gate would block its worker, and the join would never return if a
  // test ended early.
  ~BuildOnceCellAsyncTest() override { open_gate(); }  // before the runtime joins its workers

  // A caller of the cell. Its build counts itself, waits for the gate (it
  // stands for a long computation) and throws while `failures_` is above
  // zero.
  tolvek_runtime::TaskHandle<const int*> spawn_caller() { return runtime_.spawn(get(*this)); }

  static asio::awaitable<const int*> get(BuildOnceCellAsyncTest& test) {
    BuildOnceCellAsyncTest* const self = &test;  // a local for the lambda (GCC 12)
    auto build = [self] {
      self->builds_.fetch_add(1);
      // Blocks the worker thread itself instead of suspending the coroutine, so a running build
      // really occupies one of the two workers.
      self->gate_.wait();
      // fetch_sub returns the value before the subtraction: starting from 2, the builds see 2, 1
      // and 0, so the third one succeeds.
      if (self->failures_.fetch_sub(1) > 0) throw std::runtime_error("transient");
      return 42;
    };
    co_return co_await self->cell_.async_get_or_init(build);
  }

  static asio::awaitable<int> trivial() { co_return 1; }

  void open_gate() {
    // The exchange lets only the first call set the promise; a second set_value would throw, and
    // the destructor calls this again after a test has opened the gate.
    if (!gate_open_.exchange(true)) opener_.set_value();
  }

  BuildOnceCell<int> cell_;
  std::atomic<int> builds_{0};
  std::atomic<int> failures_{0};
  std::promise<void> opener_;
  std::shared_future<void> gate_ = opener_.get_future().share();
  std::atomic<bool> gate_open_{false};
  // Declared last so that it is destroyed first, while the cell, the gate and the counters used by
  // its tasks still exist.
  tolvek_runtime::AsyncRuntime runtime_{tolvek_runtime::AsyncRuntimeOptions{2, 2}};
};

TEST_F(BuildOnceCellAsyncTest, AwaitersOfARunningBuildHoldNoThread) {
  std::vector<tolvek_runtime::TaskHandle<const int*>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(spawn_caller());
  // From here one worker is held at the gate, so the trivial task can finish only if the seven
  // other callers leave the second worker free.
  ASSERT_TRUE(tolvek_test::eventually([&] { return builds_.load() == 1; }));
  auto other = runtime_.spawn(trivial());
  EXPECT_TRUE(tolvek_runtime::testing::task_finishes(other)) << "the waiters held the other worker";
  // A waiter cancelled while it waits ends at once and leaves the build be.
  auto cancelled = spawn_caller();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely suspended by now
  cancelled.cancel();
  ASSERT_TRUE(tolvek_runtime::testing::task_finishes(cancelled));
  EXPECT_FALSE(cancelled.join().ok());
  // The builder is still at the gate, so the cancellation must not have filled the cell.
  EXPECT_EQ(cell_.get(), nullptr);
  open_gate();
  for (auto& t : tasks) {
    ASSERT_TRUE(tolvek_runtime::testing::task_finishes(t));
    auto got = t.join();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, cell_.get());
  }
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_EQ(*cell_.get(), 42);
}

TEST_F(BuildOnceCellAsyncTest, AnAwaiterTakesOverWhenTheBuildThrows) {
  // Set before the callers are spawned, so that the first build already sees it.
  failures_ = 2;
  std::vector<tolvek_runtime::TaskHandle<const int*>> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(spawn_caller());
  ASSERT_TRUE(tolvek_test::eventually([&] { return builds_.load() == 1; }));
  open_gate();
  int thrown = 0;
  for (auto& t : tasks) {
    ASSERT_TRUE(tolvek_runtime::testing::task_finishes(t));
    try {
      auto got = t.join();
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, cell_.get());
    } catch (const std::runtime_error&) {
      ++thrown;  // the caller whose own build threw
    }
  }
  EXPECT_EQ(thrown, 2);
  // Two builds that threw and the third that filled the cell.
  EXPECT_EQ(builds_.load(), 3);
  ASSERT_NE(cell_.get(), nullptr);
  EXPECT_EQ(*cell_.get(), 42);
}

}  // namespace
}  // namespace tolvek_db
