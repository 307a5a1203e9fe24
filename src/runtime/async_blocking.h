// `co_await run_blocking(fn)`: a blocking call from a coroutine.
//
// `fn` (taking nothing or a `const CancelToken&`) runs on the blocking pool
// of the runtime whose worker awaits it; the coroutine holds no thread
// meanwhile and resumes on a worker with fn's value, or with its exception
// rethrown. The pool is bounded (AsyncRuntimeOptions::blocking_threads):
// calls beyond it wait in its queue.
//
// Cancelling the coroutine ends the wait at once (operation_aborted) and
// cancels the token given to `fn`; a call that is already running cannot be
// interrupted otherwise and runs on, its value discarded. A call that has
// not started yet when cancelled never runs.
//
// Ownership: `fn` is moved to the pool and destroyed there. Must be awaited
// on a worker of an AsyncRuntime (throws std::logic_error otherwise).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/async_runtime.h"
#include "runtime/async_wait.h"
#include "runtime/cancel.h"

namespace tolvek_runtime {

namespace detail {

// What `fn` returns, called with a token or with nothing.
template <class F>
using TaskResult =
    std::conditional_t<std::is_invocable_v<F&, const CancelToken&>,
                       std::invoke_result<F&, const CancelToken&>, std::invoke_result<F&>>::type;

}  // namespace detail

template <class F>
asio::awaitable<detail::TaskResult<F>> run_blocking(F fn) {
  using R = detail::TaskResult<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  AsyncRuntime* runtime = AsyncRuntime::current();
  if (runtime == nullptr) throw std::logic_error("run_blocking outside an asynchronous runtime");
  Stored value = co_await detail::suspend<Stored>([&](std::shared_ptr<detail::AsyncWaiter<Stored>> w) {
    CancelSource source;
    w->on_cancel = [source] { source.cancel(); };
    asio::post(runtime->blocking_pool(), [w, source, fn = std::move(fn)]() mutable {
      if (w->is_claimed()) return;  // cancelled before it started
      const CancelToken token = source.token();
      try {
        Stored v = [&]() -> Stored {
          if constexpr (std::is_invocable_v<F&, const CancelToken&>) {
            if constexpr (std::is_void_v<R>) {
              fn(token);
              return {};
            } else {
              return fn(token);
            }
          } else if constexpr (std::is_void_v<R>) {
            fn();
            return {};
          } else {
            return fn();
          }
        }();
        if (w->claim()) w->resume(std::move(v));
      } catch (...) {
        if (w->claim()) w->fail(std::current_exception());
      }
    });
  });
  if constexpr (!std::is_void_v<R>) co_return std::move(value);
}

}  // namespace tolvek_runtime
