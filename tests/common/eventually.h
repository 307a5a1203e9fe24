// Test helper shared by the module tests: bounded waits for conditions with
// no event to wait on ("the waiter is queued", "a metric reached n").
//
// A bug then fails the test where it waits, instead of hanging the run. The
// bound is generous; it is not what a test measures. Safe from any thread.
#pragma once

#include <chrono>
#include <thread>

namespace tolvek_test {

// How long a test waits for something that should happen at once.
inline constexpr std::chrono::seconds kPatience{10};

// Polls `cond` until it holds (true) or `kPatience` has passed (false).
template <class Cond>
bool eventually(Cond&& cond) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace tolvek_test
