// Condition: a condition variable whose waits also end when a CancelToken is
// cancelled. It is the building block of every blocking wait in the runtime.
//
// Use it like std::condition_variable with a std::mutex that guards the
// waited-for state: change that state while holding the mutex, then call
// `notify_all()` (with or without the mutex held). A wait re-checks its
// predicate under the mutex, so no wake-up is lost, and a cancellation that
// happens at any moment after the wait begins wakes it.
//
// Ownership: the Condition must outlive its waits. Thread-safety: all
// operations may be called concurrently.
#pragma once

#include <condition_variable>
#include <mutex>

#include "runtime/cancel.h"

namespace tolvek_runtime {

class Condition {
 public:
  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Blocks until `pred()` holds (returns true) or `token` is cancelled while
  // `pred()` does not hold (returns false). `lock` must hold the mutex that
  // guards the state `pred` reads; it is held again on return.
  template <class Pred>
  bool wait(std::unique_lock<std::mutex>& lock, const CancelToken& token, Pred pred) {
    if (pred()) return true;
    if (token.is_cancelled()) return false;
    // The callback takes only the inner mutex, never the caller's, so it may
    // run inline here while `lock` is held without deadlocking.
    CancelRegistration reg = token.on_cancel([this] { notify_all(); });
    while (!pred()) {
      // Holding `inner_` from the cancellation check until the wait has
      // released it means a notifier (which takes `inner_`) cannot slip in
      // between the check and the sleep.
      std::unique_lock inner(inner_);
      if (token.is_cancelled()) return false;
      lock.unlock();
      cv_.wait(inner);
      inner.unlock();
      lock.lock();
    }
    return true;
  }

  void notify_all() {
    { std::lock_guard inner(inner_); }
    cv_.notify_all();
  }

 private:
  std::mutex inner_;
  std::condition_variable cv_;
};

}  // namespace tolvek_runtime
