// `co_await until_cancelled(op, token)`: a wait of the runtime's cells that
// also ends when a CancelToken is cancelled.
//
// The runtime's cells (async_wait_for, async_acquire, async_sleep_for) obey
// the coroutine's cancellation slot only; an operation that is also
// cancelled through its CancelToken (a connection's sync, a transaction's
// pause) races its wait against the token with this. The value of `op` if
// it completes first (a value that arrives as the token fires wins, so a
// permit or a value taken from a cell is never lost); none once the token
// is cancelled, `op` then being cancelled and ended before this returns. An
// exception of `op` propagates. Cancelling the coroutine cancels both and
// throws operation_aborted as any wait does.
//
// With a token that can never be cancelled, `op` is awaited directly; with
// one already cancelled, `op` never starts.
//
// Ownership: the token callback holds the suspended side only until the
// race ends. Thread-safety: awaited from coroutines of an AsyncRuntime (on
// their strand); the token may be cancelled from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/async_sleep.h"
#include "runtime/async_wait.h"
#include "runtime/cancel.h"

namespace tolvek_runtime {

namespace detail {

// Suspends until `token` is cancelled (at once when it already is).
//
// The registration lives in this coroutine's frame, not in the waiter: the
// token's callback holds the waiter, and the token may destroy the callback
// under its own lock once the coroutine has already ended; a registration
// released from there would wait for that lock.
inline asio::awaitable<void> token_cancelled(CancelToken cancel) {
  using Waiter = AsyncWaiter<std::monostate>;
  // A local, not the parameter, is what the lambda refers to: GCC 12's
  // lambdas in a coroutine may see the caller's parameter, not the frame's.
  const CancelToken token = cancel;
  CancelRegistration link;
  CancelRegistration* held = &link;
  co_await suspend<std::monostate>([&token, &held](std::shared_ptr<Waiter> w) {
    // Runs while this frame waits: the claim's winner is the cancellation.
    w->on_cancel = [held] { held->reset(); };
    *held = token.on_cancel([w] {
      if (w->claim()) w->resume({});
    });
  });
}

template <class T>
using UntilCancelled = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

}  // namespace detail

template <class T>
asio::awaitable<detail::UntilCancelled<T>> until_cancelled(asio::awaitable<T> op, CancelToken token) {
  if (token.is_cancelled()) co_return std::nullopt;
  if (!token.can_be_cancelled()) co_return co_await detail::optional_of(std::move(op));
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, value, wait_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::optional_of(std::move(op)), asio::experimental::deferred),
          asio::co_spawn(ex, detail::token_cancelled(std::move(token)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!op_error) co_return std::move(value);
  if (order[0] == 1 && !wait_error) co_return std::nullopt;
  std::rethrow_exception(op_error);
}

}  // namespace tolvek_runtime
