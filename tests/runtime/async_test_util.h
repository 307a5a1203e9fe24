// Helpers shared by the tests of the asynchronous runtime.
#pragma once

#include <atomic>

#include "common/eventually.h"
#include "runtime/async_task.h"

namespace tolvek_runtime::testing {

// Waits for a task with a generous bound, so a hang or a lost resumption
// fails the test instead of hanging the suite.
template <class T>
bool task_finishes(const TaskHandle<T>& task) {
  return task.wait_for(tolvek_test::kPatience);
}

// Counts the coroutine frames alive: a body keeps one as a local, so the
// count drops when the frame is destroyed (completed or dropped).
class LiveFrame {
 public:
  LiveFrame() { live_.fetch_add(1); }
  ~LiveFrame() { live_.fetch_sub(1); }
  LiveFrame(const LiveFrame&) = delete;
  LiveFrame& operator=(const LiveFrame&) = delete;
  static int count() { return live_.load(); }

 private:
  static inline std::atomic<int> live_{0};
};

}  // namespace tolvek_runtime::testing
