// Cancellable sleeps and deadlines.
//
// `sleep_for` / `sleep_until` block the calling thread until the clock
// reaches the deadline or the token is cancelled, whichever comes first.
// A Deadline turns a point in time into a cancellation token, so any
// cancellable wait (a semaphore, a watch cell, a gRPC call) gets a timeout by
// waiting on `deadline.token()`.
//
// Thread-safety: the functions may be called from any thread. A Deadline is
// not safe for concurrent mutation, but its token may be shared freely.
#pragma once

#include <atomic>
#include <memory>

#include "core/result.h"
#include "runtime/cancel.h"
#include "runtime/clock.h"
#include "runtime/error.h"

namespace tolvek_runtime {

// Ok once `deadline` has passed; Err(kCancelled) if the token was cancelled
// first (a deadline that has already passed wins over a cancelled token).
tolvek_core::Result<void, RuntimeError> sleep_until(TimePoint deadline, const CancelToken& token,
                                                    Clock& clock = Clock::real());

tolvek_core::Result<void, RuntimeError> sleep_for(Duration d, const CancelToken& token,
                                                  Clock& clock = Clock::real());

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
