// Test helper shared by the module tests: an operation that starts only
// once the task running it has been cancelled.
//
// `cancelled_first(op)` yields its task's strand until the task's
// cancellation has been emitted there, then awaits `op`, which so begins in
// a task that is already cancelled (what a caller cancelling before the
// operation reaches its first wait produces). Spawn it, cancel the handle,
// join: nothing races. Awaited from a task of an AsyncRuntime.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace tolvek_test {

template <class T>
asio::awaitable<T> cancelled_first(asio::awaitable<T> op) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
  // Back to the runtime's rule, so `op` meets the cancellation as it would.
  co_await asio::this_coro::throw_if_cancelled(true);
  co_return co_await std::move(op);
}

}  // namespace tolvek_test
