// BuildOnceCell<T>: a slot filled at most once, for values that are expensive
// to compute and read often (a database value's indexes and statistics).
//
// Its contract is plain blocking: waiters sleep until the build ends and
// cannot be cancelled, and a build reports failure by throwing. For a value
// whose initialiser waits on other tasks or the network, and whose waiters
// must be cancellable, use tolvek_runtime::OnceCell awaited with
// async_get_or_try_init (runtime/async_once_cell.h), which returns Result
// and hands its permit on after a failed init.
//
// get_or_init(build) returns the value, building it on first use: when
// several threads arrive at an empty cell, one runs build and the others wait
// for it, then all return the same object. If build throws, the cell stays
// empty, the waiters wake and one of them builds instead; the exception goes
// to the thread whose build threw. get() never blocks: it returns the value
// or null. set(value) fills an empty cell and returns false when the cell is
// already filled; a set() that lands while a build runs wins, and the build's
// result is dropped.
//
// Ownership: the cell owns its value; references returned stay valid for the
// cell's lifetime, as the value is never replaced. Neither copyable nor
// movable: share the cell itself (e.g. through a shared_ptr).
//
// Thread safety: all members may be called from any number of threads. No
// lock is held while build runs or once the cell is filled (reads of a
// filled cell are one acquire load). A build that calls get_or_init on its
// own cell would wait for itself; that is detected and throws
// std::logic_error instead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tolvek_db {

template <class T>
class BuildOnceCell {
 public:
  BuildOnceCell() = default;
  BuildOnceCell(const BuildOnceCell&) = delete;
  BuildOnceCell& operator=(const BuildOnceCell&) = delete;

  // The value, or null while the cell is empty (or being built).
  const T* get() const { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // Fills an empty cell with value; false (value dropped) when already filled.
  bool set(T value) {
    std::unique_lock lock(mu_);
    if (filled_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    filled_.store(true, std::memory_order_release);
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  // The value, built by build() (a callable returning something convertible
  // to T) if the cell is empty. See the header comment for races and throws.
  template <class Build>
  const T& get_or_init(Build&& build) {
    if (const T* v = get()) return *v;
    std::unique_lock lock(mu_);
    for (;;) {
      if (filled_.load(std::memory_order_relaxed)) return *value_;
      if (!building_) break;
      if (builder_ == std::this_thread::get_id())
        throw std::logic_error("cell initialisation depends on itself");
      changed_.wait(lock);
    }
    building_ = true;
    builder_ = std::this_thread::get_id();
    lock.unlock();
    std::optional<T> built;
    try {
      built.emplace(std::forward<Build>(build)());
    } catch (...) {
      finish_build();
      throw;
    }
    lock.lock();
    if (!filled_.load(std::memory_order_relaxed)) {
      value_.emplace(std::move(*built));
      filled_.store(true, std::memory_order_release);
    }
    building_ = false;
    builder_ = std::thread::id();
    lock.unlock();
    changed_.notify_all();
    return *value_;
  }

 private:
  void finish_build() {
    {
      std::lock_guard lock(mu_);
      building_ = false;
      builder_ = std::thread::id();
    }
    changed_.notify_all();
  }

  std::optional<T> value_;  // written once, under mu_, before filled_ is set
  std::atomic<bool> filled_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  bool building_ = false;    // guarded by mu_
  std::thread::id builder_;  // guarded by mu_; the thread running build
};

}  // namespace tolvek_db
