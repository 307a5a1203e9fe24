#include "runtime/clock.h"

#include <thread>

#include "runtime/timer_queue.h"

namespace tolvek_runtime {

Timer::Timer(Timer&& other) noexcept : queue_(std::move(other.queue_)), id_(other.id_) { other.id_ = 0; }

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    queue_ = std::move(other.queue_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
  if (queue_ && id_ != 0) queue_->remove(id_);
  queue_.reset();
  id_ = 0;
}

namespace {

class SteadyClock final : public Clock {
 public:
  SteadyClock() : queue_(std::make_shared<detail::TimerQueue>()) {}

  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  Timer call_at(TimePoint at, std::function<void()> fn) override {
    if (at <= now()) {
      fn();
      return {};
    }
    std::call_once(started_, [this] {
      // Detached and never stopped: the clock lives for the whole process.
      std::thread([q = queue_] { q->run_on_steady_clock(); }).detach();
    });
    return Timer(queue_, queue_->add(at, std::move(fn)));
  }

 private:
  std::shared_ptr<detail::TimerQueue> queue_;
  std::once_flag started_;
};

}  // namespace

Clock& Clock::real() {
  // Leaked on purpose: timers may still be armed while the process exits.
  static Clock* clock = new SteadyClock();
  return *clock;
}

}  // namespace tolvek_runtime
