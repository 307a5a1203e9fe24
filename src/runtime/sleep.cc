/*
 * Turns a clock timer into the cancellation of a child token.
 */
#include "runtime/sleep.h"

namespace tolvek_runtime {

Deadline::Deadline(const CancelToken& parent, TimePoint at, Clock& clock)
    : source_(parent.child()), token_(source_.token()), expired_(std::make_shared<std::atomic<bool>>(false)) {
  timer_ = clock.call_at(at, [source = source_, expired = expired_] {
    // Stored before cancel(), so whoever the cancellation wakes already sees expired() as true.
    if (!source.is_cancelled()) expired->store(true, std::memory_order_release);
    source.cancel();
  });
}

}  // namespace tolvek_runtime
