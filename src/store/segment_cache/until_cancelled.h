// `co_await until_cancelled(op, token)`: a wait of the segment cache that
// also ends when a CancelToken is cancelled.
//
// The runtime's cells obey the coroutine's cancellation slot only; a
// request of the cache is also cancelled through its CancelToken. This
// races `op` against the token: `op`'s value if it completes first (a value
// that arrives as the token fires wins, so a permit or a reply taken from a
// cell is never lost), none once the token is cancelled, `op` then being
// cancelled and ended before this returns. Cancelling the coroutine
// cancels both and throws operation_aborted as any wait does.
//
// With a token that can never be cancelled, `op` is awaited directly.
//
// Ownership: the token callback holds the suspended side only until the
// race ends. Thread-safety: awaited from coroutines of an AsyncRuntime;
// the token may be cancelled from any thread.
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
#include <utility>
#include <variant>

#include "runtime/async_sleep.h"
#include "runtime/async_wait.h"
#include "runtime/cancel.h"

namespace tolvek_store::detail {

// Suspends until `token` is cancelled (at once when it already is).
inline asio::awaitable<void> token_cancelled(tolvek_runtime::CancelToken token) {
  using Waiter = tolvek_runtime::detail::AsyncWaiter<std::monostate>;
  // The registration lives in this frame, never in the waiter: the token
  // destroys its callbacks under its lock, and a callback whose
  // destruction deregistered from the same token would deadlock there.
  // Cancelling this wait needs no step of its own: the frame unwinds and
  // its registration goes.
  tolvek_runtime::CancelRegistration link;
  co_await tolvek_runtime::detail::suspend<std::monostate>([&](std::shared_ptr<Waiter> w) {
    link = token.on_cancel([w] {
      if (w->claim()) w->resume({});
    });
  });
}

template <class T>
asio::awaitable<std::optional<T>> until_cancelled(asio::awaitable<T> op, tolvek_runtime::CancelToken token) {
  if (!token.can_be_cancelled()) co_return co_await std::move(op);
  if (token.is_cancelled()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, value, wait_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, tolvek_runtime::detail::optional_of(std::move(op)),
                         asio::experimental::deferred),
          asio::co_spawn(ex, token_cancelled(std::move(token)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!op_error) co_return std::move(value);
  if (order[0] == 1 && !wait_error) co_return std::nullopt;
  std::rethrow_exception(op_error);
}

}  // namespace tolvek_store::detail
