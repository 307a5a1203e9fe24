// until_cancelled and the awaitable OnceCell initialisation: a token ends
// a cell wait at once; concurrent first callers wait for one build without
// a thread; a failed build passes the permit on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "runtime/async_cancel.h"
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

TEST(UntilCancelledTest, ValueOrTokenWhicheverComesFirst) {
  struct Case {
    const char* name;
    bool cancel_before;  // the token is cancelled before the wait starts
    bool send;           // the value arrives instead of the token
  };
  const Case cases[] = {{"value", false, true},
                        {"token during the wait", false, false},
                        {"token already cancelled", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_oneshot<int>();
    CancelSource source;
    if (c.cancel_before) source.cancel();
    auto task =
        AsyncRuntime::global().spawn([](OneshotReceiver<int> rx, CancelToken token) -> asio::awaitable<int> {
          auto receiving = async_recv(rx);
          auto got = co_await until_cancelled(std::move(receiving), token);
          co_return got ? (got->ok() ? **got : -2) : -1;
        }(std::move(rx), source.token()));
    if (c.send) {
      tx.send(7);
    } else {
      source.cancel();
    }
    ASSERT_TRUE(task_finishes(task));
    auto out = task.join();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.send ? 7 : -1);
  }
}

asio::awaitable<Built> slow_build(ManualClock& clock, std::atomic<int>& builds, bool fail) {
  builds.fetch_add(1);
  co_await async_sleep_for(10ms, clock);
  if (fail) co_return tolvek_core::Err{Failure(std::string("bad key"))};
  co_return 42;
}

asio::awaitable<Built> get(OnceCell<int>& cell, ManualClock& clock, std::atomic<int>& builds, bool fail,
                           CancelToken token) {
  auto build = [&clock, &builds, fail](CancelToken) { return slow_build(clock, builds, fail); };
  auto got = co_await async_get_or_try_init(cell, token, std::move(build));
  if (!got.ok()) co_return tolvek_core::Err{std::move(got).error()};
  co_return **got;
}

TEST(AsyncOnceCellTest, ConcurrentFirstCallersShareOneBuild) {
  OnceCell<int> cell;
  ManualClock clock;
  std::atomic<int> builds{0};
  std::vector<TaskHandle<Built>> tasks;
  for (int i = 0; i < 50; ++i)
    tasks.push_back(AsyncRuntime::global().spawn(get(cell, clock, builds, false, {})));
  clock.wait_for_timers(1);
  clock.advance(10ms);
  for (auto& t : tasks) {
    auto out = t.join();
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out->ok());
    EXPECT_EQ(**out, 42);
  }
  EXPECT_EQ(builds.load(), 1);
  // The blocking form sees the same value.
  auto blocking = cell.get_or_init(CancelToken(), [] { return 0; });
  ASSERT_TRUE(blocking.ok());
  EXPECT_EQ(**blocking, 42);
}

TEST(AsyncOnceCellTest, AFailedBuildPassesThePermitAndATokenEndsAWait) {
  OnceCell<int> cell;
  ManualClock clock;
  std::atomic<int> builds{0};
  auto failing = AsyncRuntime::global().spawn(get(cell, clock, builds, true, {}));
  clock.wait_for_timers(1);
  CancelSource waiting;
  auto cancelled = AsyncRuntime::global().spawn(get(cell, clock, builds, false, waiting.token()));
  auto next = AsyncRuntime::global().spawn(get(cell, clock, builds, false, {}));
  waiting.cancel();
  ASSERT_TRUE(task_finishes(cancelled));
  auto c = cancelled.join();
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c->ok());
  EXPECT_EQ(c->error().text, "cancelled");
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
