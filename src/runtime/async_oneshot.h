// `co_await async_recv(receiver)`: the awaitable receive of a Oneshot
// (runtime/oneshot.h).
//
// The coroutine holds no thread until the sender sends (from any thread) or
// is dropped; it then resumes on its executor with the value, or with
// Err(kClosed) if the sender went away without sending (or the value was
// already received). Cancelling the coroutine takes its registration out of
// the cell at once; a value sent meanwhile stays in the cell for a later
// receive.
//
// Ownership: the receiver must outlive the wait (it normally lives in the
// awaiting coroutine). At most one receive at a time per receiver.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/result.h"
#include "runtime/async_wait.h"
#include "runtime/error.h"
#include "runtime/oneshot.h"

namespace tolvek_runtime {

template <class T>
asio::awaitable<tolvek_core::Result<T, RuntimeError>> async_recv(OneshotReceiver<T>& receiver) {
  using Outcome = tolvek_core::Result<T, RuntimeError>;
  using State = detail::OneshotState<T>;
  std::shared_ptr<State> state = detail::AsyncCellAccess::state(receiver);
  co_return co_await detail::suspend<Outcome>([&state](std::shared_ptr<detail::AsyncWaiter<Outcome>> w) {
    std::optional<Outcome> now;
    {
      std::lock_guard lock(state->mu);
      if (state->value) {
        now.emplace(std::move(*state->value));
        state->value.reset();
      } else if (state->sender_gone) {
        now.emplace(tolvek_core::Err{RuntimeError::kClosed});
      } else {
        std::weak_ptr<State> weak = state;
        w->on_cancel = [weak, self = w.get()] {
          if (auto s = weak.lock()) {
            std::lock_guard lock(s->mu);
            if (s->async_waiter.get() == self) s->async_waiter.reset();
          }
        };
        state->async_waiter = std::move(w);
        return;
      }
    }
    if (w->claim()) w->resume(std::move(*now));
  });
}

}  // namespace tolvek_runtime
