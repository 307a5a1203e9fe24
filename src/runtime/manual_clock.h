// ManualClock: a Clock for tests whose time moves only when told to.
//
// `advance` moves time forward and fires every timer that became due on the
// calling thread, in deadline order, before it returns; so a test that
// advances past a sleeper's deadline knows the sleeper has been woken.
// `wait_for_timers(n)` blocks until n timers are armed, which lets a test
// wait, without timing, until a sleeper on another thread is really asleep.
//
// Ownership: must outlive its Timers. Thread-safety: all operations may be
// called concurrently.
#pragma once

#include <atomic>
#include <memory>

#include "runtime/clock.h"

namespace tolvek_runtime {

class ManualClock final : public Clock {
 public:
  // Starts at `start` (an arbitrary point by default).
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(1)));
  ~ManualClock() override;

  TimePoint now() const override;
  Timer call_at(TimePoint at, std::function<void()> fn) override;

  void advance(Duration d);

  // The number of armed timers.
  std::size_t pending_timers() const;

  // Blocks until at least `n` timers are armed.
  void wait_for_timers(std::size_t n) const;

 private:
  std::atomic<TimePoint::rep> now_;
  std::shared_ptr<detail::TimerQueue> queue_;
};

}  // namespace tolvek_runtime
