// Awaitable sleeps and deadlines on a Clock.
//
// `co_await async_sleep_for(d, clock)` suspends the coroutine until the
// clock reaches the deadline; the wait is a timer of `clock` (Clock::call_at),
// so a test's ManualClock drives it exactly like the real clock. The timer's
// callback only posts the coroutine's resumption to its executor. Cancelling
// the coroutine disarms the timer at once and throws operation_aborted at
// the co_await.
//
// `with_deadline(op, at, clock)` races `op` against a sleep until `at`:
// the value of `op` if it completes, Err(kTimedOut) if the deadline comes
// first (an `op` that gives a Result<U, RuntimeError> gives it unchanged,
// its errors and the timeout side by side). The loser is cancelled and has
// ended, releasing what it held, before the result is given. A value that
// arrives as the deadline passes wins (it may be a reply that would
// otherwise be lost). An exception of `op` propagates at once.
//
// Ownership: `clock` must outlive the waits. Thread-safety: awaited from
// coroutines of an AsyncRuntime (on their strand); the clock may fire from
// any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/result.h"
#include "runtime/clock.h"
#include "runtime/error.h"

namespace tolvek_runtime {

asio::awaitable<void> async_sleep_until(TimePoint deadline, Clock& clock = Clock::real());
asio::awaitable<void> async_sleep_for(Duration d, Clock& clock = Clock::real());

namespace detail {

// An operation that already ends with a Result<U, RuntimeError> keeps that
// type (the timeout is one more error of it); any other T becomes
// Result<T, RuntimeError>.
template <class T>
struct Deadlined {
  using type = tolvek_core::Result<T, RuntimeError>;
};
template <class U>
struct Deadlined<tolvek_core::Result<U, RuntimeError>> {
  using type = tolvek_core::Result<U, RuntimeError>;
};

// `op`'s value in an optional (co_spawn's value must be default
// constructible); std::monostate for void.
template <class T>
asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> optional_of(
    asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate();
  } else {
    co_return co_await std::move(op);
  }
}

}  // namespace detail

template <class T>
asio::awaitable<typename detail::Deadlined<T>::type> with_deadline(asio::awaitable<T> op, TimePoint at,
                                                                   Clock& clock = Clock::real()) {
  // Both sides run as children on this coroutine's strand; the group
  // cancels the other once one has ended, and resumes this coroutine when
  // both have. A cancellation of this coroutine reaches both.
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, value, sleep_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::optional_of(std::move(op)), asio::experimental::deferred),
          asio::co_spawn(ex, async_sleep_until(at, clock), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A value wins even over a deadline that passed at the same moment: it
  // has been taken from wherever it came from, and would be lost.
  if (!op_error) {
    if constexpr (std::is_void_v<T>) {
      co_return tolvek_core::Result<void, RuntimeError>();
    } else {
      co_return std::move(*value);
    }
  }
  if (order[0] == 1 && !sleep_error) co_return tolvek_core::Err{RuntimeError::kTimedOut};
  std::rethrow_exception(op_error);
}

template <class T>
asio::awaitable<typename detail::Deadlined<T>::type> with_timeout(asio::awaitable<T> op, Duration d,
                                                                  Clock& clock = Clock::real()) {
  return with_deadline(std::move(op), clock.now() + d, clock);
}

}  // namespace tolvek_runtime
