#include "runtime/async_sleep.h"

#include <memory>
#include <mutex>
#include <variant>

#include "runtime/async_wait.h"

namespace tolvek_runtime {

namespace {

// The armed timer of one sleep, shared by its callback and its cancellation.
// Whoever wins the waiter's claim takes the timer out and disarms it; the
// timer may fire before call_at has even returned it, hence `done`.
class SleepTimer {
 public:
  // Disarms the timer (a no-op from inside its own callback).
  void release() {
    Timer t;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      t = std::move(timer_);
    }
  }

  void keep(Timer t) {
    {
      std::lock_guard lock(mu_);
      if (!done_) {
        timer_ = std::move(t);
        return;
      }
    }
    // Already over: the timer is disarmed here, outside the lock.
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  Timer timer_;
};

}  // namespace

asio::awaitable<void> async_sleep_until(TimePoint deadline, Clock& clock) {
  using Waiter = detail::AsyncWaiter<std::monostate>;
  co_await detail::suspend<std::monostate>([&](std::shared_ptr<Waiter> w) {
    auto timer = std::make_shared<SleepTimer>();
    w->on_cancel = [timer] { timer->release(); };
    // The callback holds the waiter: a pending sleep is owned by its timer.
    timer->keep(clock.call_at(deadline, [w, timer] {
      if (!w->claim()) return;
      timer->release();
      w->resume({});
    }));
  });
}

asio::awaitable<void> async_sleep_for(Duration d, Clock& clock) {
  return async_sleep_until(clock.now() + d, clock);
}

}  // namespace tolvek_runtime
