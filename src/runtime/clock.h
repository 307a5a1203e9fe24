// Clock: the monotonic time source of the runtime, replaceable in tests.
//
// Everything that waits for time (sleeps, deadlines, back-off pauses,
// heartbeat checks) reads `now()` and arms timers through a Clock, so tests
// substitute a ManualClock and move time forward deterministically. The real
// clock (`Clock::real()`) follows std::chrono::steady_clock and fires timers
// on one process-wide thread, started on first use and never stopped.
//
// Ownership: a Clock must outlive its Timers. Thread-safety: implementations
// are safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tolvek_runtime {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

namespace detail {
class TimerQueue;
}

// An armed timer; destroying it disarms the timer. If the callback is running
// on another thread at that moment, the destructor waits for it, so whatever
// the callback captured may be destroyed right after. Movable, not copyable.
class [[nodiscard]] Timer {
 public:
  Timer() = default;
  Timer(std::shared_ptr<detail::TimerQueue> queue, std::uint64_t id) : queue_(std::move(queue)), id_(id) {}
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  void cancel();

 private:
  std::shared_ptr<detail::TimerQueue> queue_;
  std::uint64_t id_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;

  // Calls `fn` once when `now() >= at`: on the clock's own thread (real
  // clock) or on the thread that advances time (manual clock). If `at` has
  // already passed, `fn` runs inline before this returns, so the caller must
  // not hold a lock that `fn` takes. `fn` must be short and must not throw.
  virtual Timer call_at(TimePoint at, std::function<void()> fn) = 0;

  // The process-wide real clock.
  static Clock& real();
};

}  // namespace tolvek_runtime
