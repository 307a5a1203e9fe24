#include "runtime/timer_queue.h"

namespace tolvek_runtime::detail {

std::uint64_t TimerQueue::add(TimePoint at, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  timers_.emplace(Key{at, id}, std::move(fn));
  deadlines_.emplace(id, at);
  changed_.notify_all();
  // Removing a timer wakes nothing: the clock's thread then wakes at the
  // old deadline, finds nothing due and waits for the next one.
  if (at < sleeping_until_) earlier_.notify_one();
  return id;
}

void TimerQueue::remove(std::uint64_t id) {
  std::unique_lock lock(mu_);
  if (auto it = deadlines_.find(id); it != deadlines_.end()) {
    timers_.erase(Key{it->second, id});
    deadlines_.erase(it);
    changed_.notify_all();
    return;
  }
  auto it = running_.find(id);
  // A callback disarming its own timer must not wait for itself.
  if (it == running_.end() || it->second == std::this_thread::get_id()) return;
  changed_.wait(lock, [&] { return !running_.contains(id); });
}

void TimerQueue::fire_due(TimePoint now) {
  std::unique_lock lock(mu_);
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto node = timers_.extract(timers_.begin());
    std::uint64_t id = node.key().second;
    deadlines_.erase(id);
    running_.emplace(id, std::this_thread::get_id());
    // Callbacks run unlocked: they may add or remove timers.
    lock.unlock();
    node.mapped()();
    lock.lock();
    running_.erase(id);
    changed_.notify_all();
  }
}

std::size_t TimerQueue::size() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void TimerQueue::wait_for_size(std::size_t n) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return timers_.size() >= n; });
}

void TimerQueue::run_on_steady_clock() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (timers_.empty()) {
        sleeping_until_ = TimePoint::max();
        earlier_.wait(lock);
        sleeping_until_ = TimePoint::min();
        continue;
      }
      TimePoint next = timers_.begin()->first.first;
      if (std::chrono::steady_clock::now() < next) {
        // Woken early by a timer due before `next`, so it is not missed.
        sleeping_until_ = next;
        earlier_.wait_until(lock, next);
        sleeping_until_ = TimePoint::min();
        continue;
      }
    }
    fire_due(std::chrono::steady_clock::now());
  }
}

}  // namespace tolvek_runtime::detail
