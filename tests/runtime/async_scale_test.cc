// What the asynchronous runtime exists for: waits hold no threads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/thread_sanitizer.h"
#include "runtime/async_oneshot.h"
#include "runtime/async_runtime.h"
#include "runtime/async_sleep.h"
#include "runtime/async_test_util.h"
#include "runtime/manual_clock.h"
#include "runtime/oneshot.h"

namespace {
bool g_in_forked_child = false;
}  // namespace

// LeakSanitizer's hook, asked at exit. A forked child exits with the
// runtime's worker threads still running (on purpose: the runtime is never
// torn down), and the coroutine frames those threads keep for reuse are
// not seen from the child; its leak report would be about that, not a leak.
extern "C" int __lsan_is_turned_off() { return g_in_forked_child ? 1 : 0; }

namespace tolvek_runtime {
namespace {

using namespace std::chrono_literals;
using testing::LiveFrame;
using testing::task_finishes;

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

asio::awaitable<void> sleep_forever(ManualClock& clock) {
  LiveFrame frame;
  co_await async_sleep_for(24h, clock);
}

asio::awaitable<void> wait_forever(OneshotReceiver<int> rx) {
  LiveFrame frame;
  (void)co_await async_recv(rx);
}

asio::awaitable<int> quick() { co_return 1; }

// 10,000 tasks suspended at once (half on sleeps, half on replies that never
// come) leave the thread count at workers + blocking pool, an unrelated task
// still runs at once, and cancelling them all frees every frame, timer and
// registration.
TEST(AsyncScaleTest, TenThousandSuspendedTasksHoldNoThreads) {
  constexpr int kTasks = 10'000;
  // The real clock's thread (used for the test's patience) exists first.
  ASSERT_TRUE(task_finishes(AsyncRuntime::global().spawn(quick())));
  const std::size_t before = process_threads();
  AsyncRuntime rt({.worker_threads = 4, .blocking_threads = 3});
  const std::size_t with_runtime = process_threads();
  // At most: threads of other runtimes in this process may retire meanwhile.
  EXPECT_LE(with_runtime, before + 4 + 3);

  ManualClock clock;
  std::vector<OneshotSender<int>> senders;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    if (i % 2 == 0) {
      tasks.push_back(rt.spawn(sleep_forever(clock)));
    } else {
      auto [tx, rx] = make_oneshot<int>();
      senders.push_back(std::move(tx));
      tasks.push_back(rt.spawn(wait_forever(std::move(rx))));
    }
  }
  clock.wait_for_timers(kTasks / 2);
  ASSERT_TRUE(tolvek_test::eventually([&] { return LiveFrame::count() == kTasks; }));
  EXPECT_LE(process_threads(), with_runtime);

  auto other = rt.spawn(quick());
  ASSERT_TRUE(task_finishes(other));
  EXPECT_EQ(*other.join(), 1);

  for (auto& t : tasks) t.cancel();
  for (auto& t : tasks) {
    ASSERT_TRUE(task_finishes(t));
    EXPECT_EQ(t.join().error(), RuntimeError::kCancelled);
  }
  EXPECT_EQ(LiveFrame::count(), 0);
  EXPECT_EQ(clock.pending_timers(), 0u);
  // A task's count drops just after its outcome is handed over.
  EXPECT_TRUE(tolvek_test::eventually([&] { return rt.live_tasks() == 0u; }));
  for (auto& tx : senders) EXPECT_TRUE(tx.is_closed());
  EXPECT_LE(process_threads(), with_runtime);
}

// A forked child has none of the parent's runtime threads: it gets a runtime
// of its own, and exits (static destructors and atexit included) without
// waiting for the parent's.
TEST(AsyncScaleTest, AForkedChildRunsTasksAndExits) {
  TOLVEK_SKIP_UNDER_THREAD_SANITIZER("a forked child cannot start threads under ThreadSanitizer");
  ASSERT_TRUE(task_finishes(AsyncRuntime::global().spawn(quick())));
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    g_in_forked_child = true;
    bool ok = false;
    {
      auto task = AsyncRuntime::global().spawn(quick());
      ok = task.join().ok();
    }
    std::exit(ok ? 0 : 1);
  }
  int status = 0;
  bool exited = tolvek_test::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(exited);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tolvek_runtime
