// The awaitable OnceCell initialisation: concurrent first callers wait for
// one build without a thread; a failed build passes the permit on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/async_once_cell.h"
#include "runtime/async_oneshot.h"
#include "runtime/async_runtime.h"
#include "runtime/async_sleep.h"
#include "runtime/async_test_util.h"
#include "runtime/manual_clock.h"
#include "runtime/oneshot.h"

namespace tolvek_runtime {
namespace {

using namespace std::chrono_literals;
using testing::task_finishes;

struct Failure {
  explicit Failure(RuntimeError e) : text(e == RuntimeError::kCancelled ? "cancelled" : "closed") {}
  explicit Failure(std::string t) : text(std::move(t)) {}
  std::string text;
};
using Built = tolvek_core::Result<int, Failure>;

asio::awaitable<Built> slow_build(ManualClock& clock, std::atomic<int>& builds, bool fail) {
  builds.fetch_add(1);
  co_await async_sleep_for(10ms, clock);
  if (fail) co_return tolvek_core::Err{Failure(std::string("bad key"))};
  co_return 42;
}

asio::awaitable<Built> get(OnceCell<int>& cell, ManualClock& clock, std::atomic<int>& builds, bool fail) {
  auto build = [&clock, &builds, fail] { return slow_build(clock, builds, fail); };
  auto got = co_await async_get_or_try_init(cell, std::move(build));
  if (!got.ok()) co_return tolvek_core::Err{std::move(got).error()};
  co_return **got;
}

TEST(AsyncOnceCellTest, ConcurrentFirstCallersShareOneBuild) {
  OnceCell<int> cell;
  ManualClock clock;
  std::atomic<int> builds{0};
  std::vector<TaskHandle<Built>> tasks;
  for (int i = 0; i < 50; ++i) tasks.push_back(AsyncRuntime::global().spawn(get(cell, clock, builds, false)));
  clock.wait_for_timers(1);
  clock.advance(10ms);
  for (auto& t : tasks) {
    auto out = t.join();
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out->ok());
    EXPECT_EQ(**out, 42);
  }
  EXPECT_EQ(builds.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 42);
}

// A build that answers at once with `value`, or throws when `value` is
// negative.
asio::awaitable<Built> immediate_build(int value, std::atomic<int>& builds) {
  builds.fetch_add(1);
  if (value < 0) throw std::runtime_error("build threw");
  co_return value;
}

asio::awaitable<tolvek_core::Result<const int*, Failure>> get_now(OnceCell<int>& cell, int value,
                                                                  std::atomic<int>& builds) {
  auto build = [value, &builds] { return immediate_build(value, builds); };
  co_return co_await async_get_or_try_init(cell, std::move(build));
}

// Callers one after another: the first build that succeeds sets the value
// for good (the same object every time, later builds never run); a build
// that throws hands the permit back, and the exception goes to its caller.
TEST(AsyncOnceCellTest, TheFirstSuccessfulBuildKeepsTheValue) {
  struct Case {
    const char* name;
    std::vector<int> builds;  // each caller's build, in order; negative throws
    int value;
    int ran;  // builds that ran
  };
  const Case cases[] = {{"second caller reuses", {7, 8}, 7, 1},
                        {"throwing build passes the permit back", {-1, 4, 5}, 4, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnceCell<int> cell;
    EXPECT_EQ(cell.get(), nullptr);
    std::atomic<int> builds{0};
    std::vector<const int*> seen;
    for (int v : c.builds) {
      auto task = AsyncRuntime::global().spawn(get_now(cell, v, builds));
      if (v < 0) {  // only ever a first caller here
        EXPECT_THROW((void)task.join(), std::runtime_error);
        continue;
      }
      auto out = task.join();
      ASSERT_TRUE(out.ok());
      ASSERT_TRUE(out->ok());
      seen.push_back(**out);
    }
    ASSERT_FALSE(seen.empty());
    for (const int* p : seen) EXPECT_EQ(p, cell.get());  // same object
    EXPECT_EQ(*cell.get(), c.value);
    EXPECT_EQ(builds.load(), c.ran);
  }
}

TEST(AsyncOnceCellTest, AFailedBuildPassesThePermitAndACancelledTaskEndsAWait) {
  OnceCell<int> cell;
  ManualClock clock;
  std::atomic<int> builds{0};
  auto failing = AsyncRuntime::global().spawn(get(cell, clock, builds, true));
  clock.wait_for_timers(1);
  auto cancelled = AsyncRuntime::global().spawn(get(cell, clock, builds, false));
  auto next = AsyncRuntime::global().spawn(get(cell, clock, builds, false));
  cancelled.cancel();
  ASSERT_TRUE(task_finishes(cancelled));
  auto c = cancelled.join();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), RuntimeError::kCancelled);
  clock.advance(10ms);
  auto f = failing.join();
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE(f->ok());
  EXPECT_EQ(f->error().text, "bad key");
  clock.wait_for_timers(1);  // the next caller builds
  clock.advance(10ms);
  auto n = next.join();
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE(n->ok());
  EXPECT_EQ(**n, 42);
  EXPECT_EQ(builds.load(), 2);
}

}  // namespace
}  // namespace tolvek_runtime
