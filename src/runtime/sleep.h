// Deadline: a cancellation token cancelled at a point in time on a Clock,
// so any cancellable wait (a task's join, a gRPC call, an awaited cell
// raced with until_cancelled) gets a timeout by waiting on
// `deadline.token()`. Coroutines sleep with async_sleep_for and race a wait
// against a deadline with with_deadline (runtime/async_sleep.h).
//
// Thread-safety: a Deadline is not safe for concurrent mutation, but its
// token may be shared freely.
#pragma once

#include <atomic>
#include <memory>

#include "runtime/cancel.h"
#include "runtime/clock.h"

namespace tolvek_runtime {

// A token cancelled at a point in time or when its parent is cancelled.
// Destroying the Deadline disarms its timer (its token then stays as it is).
class Deadline {
 public:
  Deadline(const CancelToken& parent, TimePoint at, Clock& clock = Clock::real());
  Deadline(const CancelToken& parent, Duration after, Clock& clock = Clock::real())
      : Deadline(parent, clock.now() + after, clock) {}

  const CancelToken& token() const { return token_; }

  // True if the token was cancelled because time ran out (not by the parent).
  bool expired() const { return expired_->load(std::memory_order_acquire); }

 private:
  CancelSource source_;
  CancelToken token_;
  std::shared_ptr<std::atomic<bool>> expired_;
  Timer timer_;  // last, so it is disarmed before the rest is destroyed
};

}  // namespace tolvek_runtime
