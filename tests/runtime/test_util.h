// Helpers shared by the runtime tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "runtime/cancel.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"

namespace tolvek_runtime::testing {

// Waits for a spawned task with a generous bound, so a hang or a lost
// wake-up fails the test instead of hanging the suite.
template <class T>
bool finishes_promptly(const JoinHandle<T>& handle) {
  Deadline deadline(CancelToken(), std::chrono::seconds(10));
  return handle.wait(deadline.token());
}

// Spins (yielding) until `cond` holds, for conditions with no event to wait
// on, such as "the waiter is queued". Gives up after a generous bound.
inline bool eventually(const std::function<bool()>& cond) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace tolvek_runtime::testing
