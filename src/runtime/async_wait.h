// The one way a coroutine of this runtime suspends on a cell: `suspend<V>`.
//
//   V v = co_await detail::suspend<V>([&](std::shared_ptr<AsyncWaiter<V>> w) {
//     ... register w with the cell, or claim and resume it at once ...
//   });
//
// `start` runs on the coroutine's executor before the coroutine sleeps. It
// either completes the waiter at once (claim, resume) or stores it in the
// cell and sets `w->on_cancel` to take it out again. Afterwards the waiter is
// bound to the coroutine's cancellation slot: a cancellation that wins the
// claim runs `on_cancel` and resumes the coroutine with
// asio::error::operation_aborted thrown as std::system_error, which unwinds
// (drops) the coroutine at this suspension point.
//
// Resumption is always posted to the coroutine's executor. The awaiting
// coroutine must run on a strand (every task of AsyncRuntime does): the
// cancellation slot is emitted on that strand, and the posted resumption
// clears the slot there, so the two never run concurrently.
//
// Ownership: the waiter owns the suspended coroutine (its handler). If the
// cell drops the waiter without completing it, the coroutine is destroyed
// with everything it owns. The slot's handler holds the waiter weakly, so a
// suspended coroutine never keeps itself alive.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/async_waiter.h"
#include "runtime/strand_post.h"

namespace tolvek_runtime::detail {

// What a cancelled wait throws in the coroutine.
inline std::exception_ptr aborted_error() {
  return std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
}

template <class V, class Handler>
class AsyncWaiterImpl final : public AsyncWaiter<V> {
 public:
  explicit AsyncWaiterImpl(Handler handler) : handler_(std::move(handler)) {}

  void resume(V value) override { post(nullptr, std::optional<V>(std::move(value))); }
  void fail(std::exception_ptr error) override { post(std::move(error), std::nullopt); }

 private:
  void post(std::exception_ptr error, std::optional<V> value) {
    // This thread is often a clock or completion thread: the handler's
    // executor is handed over to post_into_strand, so that no copy of the
    // coroutine's strand stays here once the resumption is queued.
    asio::any_io_executor ex = asio::get_associated_executor(handler_);
    auto resumption = [h = std::move(handler_), error = std::move(error),
                       value = std::move(value)]() mutable {
      // On the coroutine's strand, like every emit of its slot: the slot's
      // handler (which refers to this waiter) is gone before it resumes.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(error), std::move(value));
    };
    post_into_strand(std::move(ex), std::move(resumption));
  }

  Handler handler_;
};

template <class V, class Start>
asio::awaitable<V> suspend(Start start) {
  std::optional<V> got = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                       void(std::exception_ptr, std::optional<V>)>(
      [&start](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<AsyncWaiterImpl<V, decltype(handler)>>(std::move(handler));
        start(std::shared_ptr<AsyncWaiter<V>>(waiter));
        if (slot.is_connected() && !waiter->is_claimed()) {
          std::weak_ptr<AsyncWaiter<V>> weak = waiter;
          slot.assign([weak](asio::cancellation_type) {
            auto w = weak.lock();
            if (!w || !w->claim()) return;
            if (w->on_cancel) w->on_cancel();
            w->fail(aborted_error());
          });
        }
      },
      asio::use_awaitable);
  co_return std::move(*got);
}

}  // namespace tolvek_runtime::detail
