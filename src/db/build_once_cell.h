// BuildOnceCell<T>: a slot filled at most once, for values that are expensive
// to compute and read often (a database value's indexes and statistics).
//
// The build is synchronous CPU work that runs on the caller's thread and
// reports failure by throwing. Callers that arrive while another one builds
// wait for that build: a coroutine on the asynchronous runtime's workers
// with `co_await async_get_or_init(build)`, suspended and holding no thread;
// any other thread with `get_or_init(build)`, which blocks. A worker must
// never call get_or_init on a cell it has not seen filled: that would hold
// the worker while another one builds. For a value whose initialiser itself
// waits on other tasks or the network, and whose waiters must be
// cancellable, use tolvek_runtime::OnceCell
// (runtime/async_once_cell.h) instead.
//
// Both forms return the value, building it on first use: when several
// callers arrive at an empty cell, one runs build and the others wait for
// it, then all get the same object. If build throws, the cell stays empty,
// the waiters wake and one of them builds instead; the exception goes to the
// caller whose build threw. get() never waits: it returns the value or null.
// set(value) fills an empty cell and returns false when the cell is already
// filled; a set() that lands while a build runs wins, and the build's result
// is dropped. A coroutine cancelled while it waits unwinds with
// operation_aborted and leaves the build alone.
//
// Ownership: the cell owns its value; references returned stay valid for the
// cell's lifetime, as the value is never replaced. Neither copyable nor
// movable: share the cell itself (e.g. through a shared_ptr). The cell must
// outlive every wait on it (a waiting coroutine keeps it alive).
//
// Thread safety: all members may be called from any number of threads. No
// lock is held while build runs or once the cell is filled (reads of a
// filled cell are one acquire load), nor across a suspension. A build that
// calls get_or_init on its own cell would wait for itself; that is detected
// and throws std::logic_error instead.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "runtime/async_wait.h"
#include "runtime/async_waiter.h"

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
    wake_all(lock);
    return true;
  }

  // The value, built by build() (a callable returning something convertible
  // to T) if the cell is empty; blocks while another caller builds. Not for
  // the runtime's workers (see the header comment).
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
    begin_build_locked();
    lock.unlock();
    return run_build(build);
  }

  // The awaitable form of get_or_init for a coroutine on the runtime: the
  // build runs inline when this caller is the one to build; a wait for
  // another caller's build suspends. Answers the value (never null).
  template <class Build>
  asio::awaitable<const T*> async_get_or_init(Build build) {
    for (;;) {
      if (const T* v = get()) co_return v;
      if (try_begin_build()) co_return &run_build(build);
      co_await wait_for_build();
    }
  }

 private:
  // What a suspended waiter is resumed with; it then looks at the cell again.
  using Waiter = tolvek_runtime::detail::AsyncWaiter<bool>;

  void begin_build_locked() {
    building_ = true;
    builder_ = std::this_thread::get_id();
  }

  // Makes this caller the builder when the cell is empty and nobody builds.
  bool try_begin_build() {
    std::lock_guard lock(mu_);
    if (filled_.load(std::memory_order_relaxed) || building_) return false;
    begin_build_locked();
    return true;
  }

  // Runs build as the one builder and publishes its value; a throw ends the
  // build with the cell empty, and a waiter takes it over.
  template <class Build>
  const T& run_build(Build& build) {
    std::optional<T> built;
    try {
      built.emplace(build());
    } catch (...) {
      std::unique_lock lock(mu_);
      end_build_locked();
      wake_all(lock);
      throw;
    }
    std::unique_lock lock(mu_);
    if (!filled_.load(std::memory_order_relaxed)) {
      value_.emplace(std::move(*built));
      filled_.store(true, std::memory_order_release);
    }
    end_build_locked();
    wake_all(lock);
    return *value_;
  }

  void end_build_locked() {
    building_ = false;
    builder_ = std::thread::id();
  }

  // Wakes every blocked and every suspended waiter; releases `lock` first.
  void wake_all(std::unique_lock<std::mutex>& lock) {
    std::list<std::shared_ptr<Waiter>> woken;
    woken.swap(async_waiters_);
    lock.unlock();
    changed_.notify_all();
    for (auto& w : woken)
      if (w->claim()) w->resume(true);
  }

  // Suspends until the running build ends (at once if none runs).
  asio::awaitable<bool> wait_for_build() {
    return tolvek_runtime::detail::suspend<bool>([this](std::shared_ptr<Waiter> w) {
      std::unique_lock lock(mu_);
      if (building_ && !filled_.load(std::memory_order_relaxed)) {
        Waiter* raw = w.get();
        // By pointer, not by position: wake_all may have moved the list out
        // before a cancellation that won the claim gets here.
        w->on_cancel = [this, raw] {
          std::lock_guard guard(mu_);
          async_waiters_.remove_if([raw](const std::shared_ptr<Waiter>& p) { return p.get() == raw; });
        };
        async_waiters_.push_back(std::move(w));
        return;
      }
      lock.unlock();
      if (w->claim()) w->resume(true);
    });
  }

  std::optional<T> value_;  // written once, under mu_, before filled_ is set
  std::atomic<bool> filled_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  bool building_ = false;    // guarded by mu_
  std::thread::id builder_;  // guarded by mu_; the thread running build
  // Coroutines suspended until the build ends; guarded by mu_.
  std::list<std::shared_ptr<Waiter>> async_waiters_;
};

}  // namespace tolvek_db
