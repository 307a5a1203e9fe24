// OnceCell<T>: a value initialised at most once, by whichever caller gets
// there first (a connection's hydrator), and `co_await
// async_get_or_try_init(cell, init)`, its initialisation.
//
// The first caller takes the cell's single permit and runs its initialiser;
// the others wait in arrival order, each coroutine suspended and holding no
// thread. `init()` returns an asio::awaitable<Result<T, E>>, awaited with
// the permit held (never a lock). If it fails (or throws), the permit
// passes to the next waiter, which tries again with its own initialiser;
// once one succeeds every waiter gets the value. A wait or an initialiser
// ended by the coroutine's cancellation throws operation_aborted, and the
// permit passes on. `get` never waits.
//
// Ownership: the cell owns the value, which never changes once set;
// pointers to it stay valid for the cell's lifetime. The cell must outlive
// the waits. `init` is moved into the coroutine and called there, so what it
// captures lives as long as its awaitable runs. Thread-safety: all
// operations may be called concurrently.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "runtime/async_semaphore.h"
#include "runtime/error.h"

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

 private:
  friend struct detail::OnceCellAccess;

  Semaphore permit_{1};
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

namespace detail {

struct OnceCellAccess {
  template <class T>
  static Semaphore& permit(OnceCell<T>& cell) {
    return cell.permit_;
  }
  template <class T, class V>
  static const T* set(OnceCell<T>& cell, V value) {
    cell.value_.emplace(std::move(value));
    cell.ready_.store(true, std::memory_order_release);
    cell.permit_.close();  // wakes every waiter, which then sees the value
    return &*cell.value_;
  }
};

template <class A>
struct AwaitedOf;
template <class V>
struct AwaitedOf<asio::awaitable<V>> {
  using type = V;
};

}  // namespace detail

template <class T, class F>
auto async_get_or_try_init(OnceCell<T>& cell, F init) -> asio::awaitable<
    tolvek_core::Result<const T*, typename detail::AwaitedOf<std::invoke_result_t<F&>>::type::error_type>> {
  using R = typename detail::AwaitedOf<std::invoke_result_t<F&>>::type;
  using E = typename R::error_type;
  static_assert(std::is_constructible_v<E, RuntimeError>, "the error type must wrap RuntimeError");
  using Out = tolvek_core::Result<const T*, E>;
  if (const T* v = cell.get()) co_return Out(v);
  auto permit = co_await async_acquire(detail::OnceCellAccess::permit(cell));
  // The permit's semaphore is closed once the value is set.
  if (const T* v = cell.get()) co_return Out(v);
  if (!permit.ok()) co_return tolvek_core::Err{E(permit.error())};
  R r = co_await init();
  if (!r.ok()) co_return tolvek_core::Err{std::move(r).error()};  // the permit passes on
  co_return Out(detail::OnceCellAccess::set(cell, std::move(r).value()));
}

}  // namespace tolvek_runtime
