// Semaphore: a counting semaphore for coroutines that hands out permits in
// arrival order.
//
// `co_await async_acquire(sem, n)` waits, holding no thread, until the
// requested permits are free and no earlier waiter is still queued, so a
// large request is never overtaken by a stream of small ones. It resumes on
// the coroutine's executor with the permit, or Err(kClosed) if the semaphore
// is or becomes closed. Cancelling the coroutine takes it out of the queue
// at once (letting those behind it proceed); a permit granted at the same
// moment is given back when the cancelled coroutine unwinds. A deadline is
// raced against the wait with with_deadline (runtime/async_sleep.h).
// `try_acquire` takes permits only when that needs no waiting.
//
// A permit is an RAII value: destroying it gives its permits back and wakes
// the next waiter. `close` fails every queued and later acquire with kClosed
// (used once the guarded work can never be needed again, for example after a
// once-cell is initialised).
//
// Ownership: permits share the semaphore's state, so they may outlive the
// Semaphore object itself; coroutines still queued when the Semaphore and
// all its permits are gone end with Err(kClosed). Thread-safety: all
// operations may be called concurrently; a single permit must not be used
// from two threads at once.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "core/result.h"
#include "runtime/async_wait.h"
#include "runtime/async_waiter.h"
#include "runtime/error.h"

namespace tolvek_runtime {

namespace detail {
struct SemaphoreState;
}

class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  std::size_t count() const { return count_; }

  // Gives the permits back now.
  void release();

 private:
  friend class Semaphore;
  friend struct detail::SemaphoreState;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}

  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes `n` permits only if that needs no waiting and nobody is queued.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);

  void add_permits(std::size_t n);
  void close();

  bool is_closed() const;
  std::size_t available() const;
  // Waiters now queued (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  friend struct detail::AsyncCellAccess;
  // Queues (or at once completes) a coroutine's acquire.
  void start_async_acquire(
      std::shared_ptr<detail::AsyncWaiter<tolvek_core::Result<SemaphorePermit, RuntimeError>>> waiter,
      std::size_t n);

  std::shared_ptr<detail::SemaphoreState> state_;
};

inline asio::awaitable<tolvek_core::Result<SemaphorePermit, RuntimeError>> async_acquire(Semaphore& semaphore,
                                                                                         std::size_t n = 1) {
  using Outcome = tolvek_core::Result<SemaphorePermit, RuntimeError>;
  co_return co_await detail::suspend<Outcome>([&](std::shared_ptr<detail::AsyncWaiter<Outcome>> w) {
    detail::AsyncCellAccess::start_acquire(semaphore, std::move(w), n);
  });
}

}  // namespace tolvek_runtime
