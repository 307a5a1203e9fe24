#include "runtime/manual_clock.h"

#include "runtime/timer_queue.h"

namespace tolvek_runtime {

ManualClock::ManualClock(TimePoint start)
    : now_(start.time_since_epoch().count()), queue_(std::make_shared<detail::TimerQueue>()) {}

ManualClock::~ManualClock() = default;

TimePoint ManualClock::now() const { return TimePoint(TimePoint::duration(now_.load())); }

Timer ManualClock::call_at(TimePoint at, std::function<void()> fn) {
  if (at <= now()) {
    fn();
    return {};
  }
  Timer t(queue_, queue_->add(at, std::move(fn)));
  // Time may have been advanced past `at` between the check and the add; the
  // timer must not then wait for the next advance.
  queue_->fire_due(now());
  return t;
}

void ManualClock::advance(Duration d) {
  now_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count());
  queue_->fire_due(now());
}

std::size_t ManualClock::pending_timers() const { return queue_->size(); }

void ManualClock::wait_for_timers(std::size_t n) const { queue_->wait_for_size(n); }

}  // namespace tolvek_runtime
