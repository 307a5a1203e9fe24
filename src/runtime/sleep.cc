#include "runtime/sleep.h"

#include <mutex>

#include "runtime/condition.h"

namespace tolvek_runtime {

tolvek_core::Result<void, RuntimeError> sleep_until(TimePoint deadline, const CancelToken& token,
                                                    Clock& clock) {
  std::mutex mu;
  Condition cond;
  bool fired = false;
  // Declared after the state it touches, so it is disarmed (waiting out a
  // running callback) before that state is destroyed.
  Timer timer = clock.call_at(deadline, [&] {
    {
      std::lock_guard lock(mu);
      fired = true;
    }
    cond.notify_all();
  });
  std::unique_lock lock(mu);
  if (cond.wait(lock, token, [&] { return fired; })) return {};
  return tolvek_core::Err{RuntimeError::kCancelled};
}

tolvek_core::Result<void, RuntimeError> sleep_for(Duration d, const CancelToken& token, Clock& clock) {
  return sleep_until(clock.now() + d, token, clock);
}

Deadline::Deadline(const CancelToken& parent, TimePoint at, Clock& clock)
    : source_(parent.child()), token_(source_.token()), expired_(std::make_shared<std::atomic<bool>>(false)) {
  timer_ = clock.call_at(at, [source = source_, expired = expired_] {
    if (!source.is_cancelled()) expired->store(true, std::memory_order_release);
    source.cancel();
  });
}

}  // namespace tolvek_runtime
