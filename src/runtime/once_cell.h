// OnceCell<T>: a value initialised at most once, by whichever caller gets
// there first (a connection's hydrator).
//
// The first caller of `get_or_try_init` takes the cell's single permit and
// runs the initialiser; the others wait, in arrival order. If the
// initialiser fails (or throws), the permit passes to the next waiter, which
// tries again with its own initialiser; once one succeeds every waiter gets
// the value. Waiting is cancellable and the initialiser runs without any lock
// held, so it may block and wait on other tasks. Coroutines use the same
// cell through async_get_or_try_init (runtime/async_once_cell.h).
//
// Ownership: the cell owns the value, which never changes once set;
// references stay valid for the cell's lifetime. Thread-safety: all
// operations may be called concurrently.
#pragma once

#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "runtime/cancel.h"
#include "runtime/error.h"
#include "runtime/semaphore.h"

namespace tolvek_runtime {

namespace detail {
struct OnceCellAccess;
}

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or null if not yet initialised.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // Returns the value, initialising it with `init` if needed. `init` takes
  // the token (or nothing) and returns Result<T, E>; E must be constructible
  // from RuntimeError, which reports a cancelled wait. An error of `init` is
  // returned to this caller only.
  template <class F>
  auto get_or_try_init(const CancelToken& token, F&& init) {
    using R = decltype(call(init, token));
    using E = typename R::error_type;
    static_assert(std::is_constructible_v<E, RuntimeError>, "the error type must wrap RuntimeError");
    using Out = tolvek_core::Result<const T*, E>;
    if (const T* v = get()) return Out(v);
    auto permit = permit_.acquire(token);
    // The permit's semaphore is closed once the value is set.
    if (const T* v = get()) return Out(v);
    if (!permit.ok()) return Out(tolvek_core::Err{E(permit.error())});
    R r = call(init, token);
    if (!r.ok()) return Out(tolvek_core::Err{std::move(r).error()});  // the permit passes on
    value_.emplace(std::move(r).value());
    ready_.store(true, std::memory_order_release);
    permit_.close();  // wakes every waiter, which then sees the value
    return Out(&*value_);
  }

  // Like get_or_try_init for an initialiser that cannot fail.
  template <class F>
  tolvek_core::Result<const T*, RuntimeError> get_or_init(const CancelToken& token, F&& init) {
    return get_or_try_init(
        token, [&](const CancelToken& t) -> tolvek_core::Result<T, RuntimeError> { return call(init, t); });
  }

 private:
  // The awaitable initialisation (runtime/async_once_cell.h).
  friend struct detail::OnceCellAccess;

  template <class F>
  static decltype(auto) call(F& f, const CancelToken& token) {
    if constexpr (std::is_invocable_v<F&, const CancelToken&>) {
      return f(token);
    } else {
      return f();
    }
  }

  Semaphore permit_{1};
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace tolvek_runtime
