// AsyncWaiter<V>: a suspended coroutine as the runtime's cells see it.
//
// A cell (one-shot, watch, semaphore, task) that a coroutine waits on keeps
// an AsyncWaiter in its waiter list instead of a thread. Whoever finishes the
// wait, the cell (a value arrived) or the coroutine's cancellation, must
// first win `claim()`; exactly one does, and only the winner may call
// `resume` or `fail`. Those post the coroutine's resumption to its executor
// and return at once: they never run the coroutine inline, so a cell may
// call them right after releasing its lock (never under it, by convention).
//
// `on_cancel` is set by the cell when it registers the waiter; it runs once,
// on the coroutine's executor, when cancellation wins the claim, and must
// take the waiter out of the cell (release its registration). It captures
// the cell weakly: a waiter must not keep its cell alive.
//
// This header needs no Asio; the implementation that holds the coroutine's
// handler is in runtime/async_wait.h.
//
// Ownership: shared; the cell holds it while the wait is registered.
// Thread-safety: `claim` may race from any threads; the rest belongs to the
// claim's winner.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <utility>

namespace tolvek_runtime::detail {

template <class V>
class AsyncWaiter {
 public:
  AsyncWaiter() = default;
  AsyncWaiter(const AsyncWaiter&) = delete;
  AsyncWaiter& operator=(const AsyncWaiter&) = delete;
  virtual ~AsyncWaiter() = default;

  // True for exactly one caller over the waiter's life.
  bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  bool is_claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }

  // Requires a won claim. The coroutine resumes (on its executor) with
  // `value`, or with `error` rethrown.
  virtual void resume(V value) = 0;
  virtual void fail(std::exception_ptr error) = 0;

  std::function<void()> on_cancel;

 private:
  std::atomic<bool> claimed_{false};
};

// The awaitable forms of the cells (async_oneshot.h, async_watch.h,
// async_semaphore.h) reach the cells' private state through this friend.
struct AsyncCellAccess {
  template <class C>
  static auto& state(C& cell) {
    return cell.state_;
  }
  template <class C>
  static auto& seen(C& cell) {
    return cell.seen_;
  }
  template <class S, class W>
  static void start_acquire(S& semaphore, W waiter, std::size_t n) {
    semaphore.start_async_acquire(std::move(waiter), n);
  }
};

}  // namespace tolvek_runtime::detail
