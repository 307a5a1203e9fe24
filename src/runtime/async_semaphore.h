// `co_await async_acquire(semaphore, n)`: the awaitable acquire of a
// Semaphore (runtime/semaphore.h).
//
// Joins the same arrival-ordered queue as blocking acquires, holding no
// thread while queued, and resumes on the coroutine's executor with the
// permit, or Err(kClosed) if the semaphore is or becomes closed. Cancelling
// the coroutine takes it out of the queue at once (letting those behind it
// proceed); a permit granted at the same moment is given back when the
// cancelled coroutine unwinds.
//
// Ownership: the semaphore's state is shared with its permits. Coroutines
// still queued when the Semaphore and all its permits are gone end with
// Err(kClosed).
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "core/result.h"
#include "runtime/async_wait.h"
#include "runtime/error.h"
#include "runtime/semaphore.h"

namespace tolvek_runtime {

inline asio::awaitable<tolvek_core::Result<SemaphorePermit, RuntimeError>> async_acquire(Semaphore& semaphore,
                                                                                         std::size_t n = 1) {
  using Outcome = tolvek_core::Result<SemaphorePermit, RuntimeError>;
  co_return co_await detail::suspend<Outcome>([&](std::shared_ptr<detail::AsyncWaiter<Outcome>> w) {
    detail::AsyncCellAccess::start_acquire(semaphore, std::move(w), n);
  });
}

}  // namespace tolvek_runtime
