// Awaiting an operation of the asynchronous runtime that must also end when
// a CancelToken is cancelled.
//
// The runtime's waits (async_acquire, run_blocking, ...) obey the
// coroutine's cancellation slot; the store's callers also cancel through a
// CancelToken. `unless_cancelled(op, token)` races `op` against the token:
// `op`'s value, or none once the token is cancelled (at once if it already
// is, without starting `op`). The loser is cancelled and has ended before
// the result is given; a value that arrives as the token fires wins, so a
// permit or a read is never lost unseen. Cancelling the awaiting coroutine
// reaches `op` as usual (it unwinds with operation_aborted).
//
// Both sides run as children on the awaiting coroutine's strand.
// Thread-safety: awaited from coroutines of an AsyncRuntime; the token may
// be cancelled from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "runtime/async_sleep.h"
#include "runtime/cancel.h"

namespace tolvek_store {

// Completes once `token` is cancelled (never for a token that cannot be).
asio::awaitable<void> async_until_cancelled(tolvek_runtime::CancelToken token);

template <class T>
asio::awaitable<std::optional<T>> unless_cancelled(asio::awaitable<T> op, tolvek_runtime::CancelToken token) {
  if (token.is_cancelled()) co_return std::nullopt;
  if (!token.can_be_cancelled()) co_return co_await std::move(op);
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, value, token_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, tolvek_runtime::detail::optional_of(std::move(op)),
                         asio::experimental::deferred),
          asio::co_spawn(ex, async_until_cancelled(std::move(token)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!op_error) co_return std::move(*value);
  if (order[0] == 1 && !token_error) co_return std::nullopt;
  std::rethrow_exception(op_error);
}

}  // namespace tolvek_store
