#include "runtime/join_handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <thread>

#include "runtime/runtime.h"

namespace tolvek_runtime {
namespace {

using namespace std::chrono_literals;

// The exception a task throws; the joiner reads and writes its fields.
struct TaskFailure : std::exception {
  explicit TaskFailure(int code) : code(code) {}
  const char* what() const noexcept override { return "task failure"; }
  int code;
  int seen_by_joiner = 0;
};

// A task callable that keeps its worker busy after the task's outcome is
// published: the worker destroys the moved-from copies of a task's callable
// only after the task counts as finished, and the copy here lingers. The
// joiner then usually drops its handle before the worker drops its own
// reference to the task's state, and the exception, if the state still
// shared it, would be released last by the worker.
struct ThrowsThenLingers {
  int code;
  bool moved_from = false;

  explicit ThrowsThenLingers(int code) : code(code) {}
  ThrowsThenLingers(ThrowsThenLingers&& other) noexcept : code(other.code) { other.moved_from = true; }
  ~ThrowsThenLingers() {
    if (moved_from) std::this_thread::sleep_for(1ms);
  }
  int operator()() const { throw TaskFailure(code); }
};

// The exception a join rethrows belongs to the joiner alone: the worker's
// late release of the task's state must not release (free) the exception
// object while the joiner is still handling it. ThreadSanitizer reports that
// as a race between the joiner's use of the exception and the worker's free.
TEST(JoinHandle, RethrownExceptionOutlivesTheWorkersReference) {
  Runtime rt({.max_task_threads = 4});
  for (int round = 0; round < 100; ++round) {
    try {
      // The handle is a temporary, gone before the handler runs.
      rt.spawn(ThrowsThenLingers(round)).join();
      ADD_FAILURE() << "join returned instead of throwing";
    } catch (TaskFailure& failure) {
      failure.seen_by_joiner = failure.code;
      EXPECT_EQ(failure.code, round);
      EXPECT_EQ(failure.seen_by_joiner, round);
    }
  }
}

}  // namespace
}  // namespace tolvek_runtime
