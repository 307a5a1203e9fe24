// TimerQueue: the pending timers of one clock, ordered by deadline.
//
// Internal to the runtime: both the real clock (whose thread fires due
// timers) and the manual test clock (which fires them from `advance`) keep
// their timers here. Shared by the clock and its Timer handles through a
// shared_ptr. Thread-safety: all operations may be called concurrently;
// removing a timer whose callback is running on another thread waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tolvek_runtime::detail {

class TimerQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Adds a timer; returns its id (never 0).
  std::uint64_t add(TimePoint at, std::function<void()> fn);

  // Removes a timer so it never fires; waits if its callback is running on
  // another thread. A no-op for timers that already fired.
  void remove(std::uint64_t id);

  // Fires, on this thread and in deadline order, every timer due at `now`
  // (including timers added by the callbacks themselves).
  void fire_due(TimePoint now);

  std::size_t size() const;

  // Blocks until at least `n` timers are pending.
  void wait_for_size(std::size_t n) const;

  // The real clock's thread: fires timers as their deadlines pass; never returns.
  [[noreturn]] void run_on_steady_clock();

 private:
  using Key = std::pair<TimePoint, std::uint64_t>;  // ties fire in creation order

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a timer was added, removed or fired
  // The steady clock's thread waits here until `sleeping_until_`, woken
  // only by a new timer due before that: a stream that arms and disarms a
  // far deadline for every item would otherwise wake it twice per item for
  // nothing. While the thread is awake, sleeping_until_ is min().
  std::condition_variable earlier_;
  TimePoint sleeping_until_ = TimePoint::min();
  std::map<Key, std::function<void()>> timers_;
  std::unordered_map<std::uint64_t, TimePoint> deadlines_;  // id -> deadline of pending timers
  std::uint64_t next_id_ = 1;
  // Callbacks now running (several threads may fire at once), by id.
  std::unordered_map<std::uint64_t, std::thread::id> running_;
};

}  // namespace tolvek_runtime::detail
