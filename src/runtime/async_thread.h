// `co_await run_on_thread(fn, cancel)`: a call that blocks for as long as
// it waits (on the network, on another task), from a coroutine.
//
// `fn` (taking a `const CancelToken&`) runs on a thread of the thread
// runtime (runtime/runtime.h), whose pool grows with the calls, so a long
// wait never holds a worker of the asynchronous runtime nor a slot of its
// bounded blocking pool. This is the bridge for code not yet written as
// coroutines; it goes with the thread runtime.
//
// Cancellation: `cancel` and the coroutine's cancellation slot both cancel
// the token `fn` gets. The coroutine is never dropped while `fn` runs: it
// waits for fn's value (which a cancelled call returns promptly), so `fn`
// may refer to objects the coroutine keeps alive.
//
// The coroutine resumes on its executor with fn's value, or with its
// exception rethrown. Must be awaited from a coroutine on a strand (every
// task of AsyncRuntime runs on one).
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/cancel.h"
#include "runtime/runtime.h"

namespace tolvek_runtime {

template <class F>
asio::awaitable<std::invoke_result_t<F&, const CancelToken&>> run_on_thread(F fn, CancelToken cancel) {
  using R = std::invoke_result_t<F&, const CancelToken&>;
  static_assert(!std::is_void_v<R>, "run_on_thread needs a value");
  std::optional<R> got = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                       void(std::exception_ptr, std::optional<R>)>(
      [](auto handler, F fn, CancelToken cancel) {
        const CancelSource source = cancel.child();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([source](asio::cancellation_type) { source.cancel(); });
        // Spawned without a parent: a task cancelled before it starts would
        // never run, and the coroutine never resume. fn sees the
        // cancellation through its token instead.
        (void)Runtime::global().spawn([handler = std::move(handler), fn = std::optional<F>(std::move(fn)),
                                       source]() mutable {
          std::exception_ptr error;
          std::optional<R> value;
          try {
            value.emplace((*fn)(source.token()));
          } catch (...) {
            error = std::current_exception();
          }
          fn.reset();
          // Nothing of the coroutine's runtime is left on this thread once
          // the resumption is queued (not even a copy of its executor): the
          // coroutine may end, and its runtime go, at once.
          auto ex = asio::get_associated_executor(handler);
          auto resume = asio::bind_executor(std::move(ex), [h = std::move(handler), error = std::move(error),
                                                            value = std::move(value)]() mutable {
            // On the coroutine's strand, where its slot is emitted: the
            // slot's handler is gone before the coroutine resumes.
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(std::move(error), std::move(value));
          });
          asio::post(std::move(resume));
        });
      },
      asio::use_awaitable, std::move(fn), std::move(cancel));
  co_return std::move(*got);
}

}  // namespace tolvek_runtime
