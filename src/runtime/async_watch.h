// Awaitable waits on a Watch cell (runtime/watch.h).
//
//   co_await async_changed(receiver)         a value newer than the last seen
//   co_await async_wait_for(receiver, pred)  the first value satisfying pred
//
// Either marks the value it answers seen; Err(kClosed) once the sender is
// gone and the wait can no longer be satisfied (a change not yet seen still
// answers first). `async_wait_for` checks the current value first. A
// suspended wait holds no thread; `pred` is checked under the cell's lock at each send, so
// it must be quick and must not use the cell. Cancelling the coroutine takes
// its registration out of the cell at once.
//
// Ownership: the receiver must outlive the wait. One wait at a time per
// receiver object (copy it for more).
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/result.h"
#include "runtime/async_wait.h"
#include "runtime/error.h"
#include "runtime/watch.h"

namespace tolvek_runtime {

namespace detail {

template <class T>
asio::awaitable<WatchSeen<T>> async_watch_wait(std::shared_ptr<WatchState<T>> state,
                                               std::function<bool(const T&)> pred, std::uint64_t seen) {
  using State = WatchState<T>;
  co_return co_await suspend<WatchSeen<T>>([&](std::shared_ptr<AsyncWaiter<WatchSeen<T>>> w) {
    std::optional<WatchSeen<T>> now;
    {
      std::lock_guard lock(state->mu);
      WatchAsyncWait<T> wait{w, std::move(pred), seen};
      now = state->check_locked(wait);
      if (!now) {
        auto it = state->async_waits.insert(state->async_waits.end(), std::move(wait));
        std::weak_ptr<State> weak = state;
        // Only the claim's winner removes an entry, so `it` stays valid
        // until this runs.
        it->waiter->on_cancel = [weak, it] {
          if (auto s = weak.lock()) {
            std::lock_guard lock(s->mu);
            s->async_waits.erase(it);
          }
        };
        return;
      }
    }
    if (w->claim()) w->resume(std::move(*now));
  });
}

}  // namespace detail

template <class T>
asio::awaitable<tolvek_core::Result<void, RuntimeError>> async_changed(WatchReceiver<T>& receiver) {
  auto got = co_await detail::async_watch_wait<T>(detail::AsyncCellAccess::state(receiver), nullptr,
                                                  detail::AsyncCellAccess::seen(receiver));
  if (!got.ok()) co_return tolvek_core::Err{got.error()};
  detail::AsyncCellAccess::seen(receiver) = got->second;
  co_return tolvek_core::Result<void, RuntimeError>();
}

template <class T, class Pred>
asio::awaitable<tolvek_core::Result<T, RuntimeError>> async_wait_for(WatchReceiver<T>& receiver, Pred pred) {
  auto got = co_await detail::async_watch_wait<T>(detail::AsyncCellAccess::state(receiver),
                                                  std::function<bool(const T&)>(std::move(pred)),
                                                  detail::AsyncCellAccess::seen(receiver));
  if (!got.ok()) co_return tolvek_core::Err{got.error()};
  detail::AsyncCellAccess::seen(receiver) = got->second;
  co_return std::move(got->first);
}

}  // namespace tolvek_runtime
