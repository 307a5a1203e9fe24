// Oneshot<T>: a single value handed from one side to another (a reply).
//
// `make_oneshot<T>()` returns a sender and a receiver. The sender sends at
// most once, from any thread; a coroutine receives with
// `co_await async_recv(receiver)` (runtime/async_oneshot.h), holding no
// thread while it waits, and `try_recv` takes a value that has arrived
// without waiting. If the sender is destroyed without sending, the receiver
// sees kClosed, so a reply that can never come is never waited for forever.
//
// Ownership: each end is a movable, non-copyable handle on shared state.
// Thread-safety: the two ends may be used from different threads; one end
// must not be used from two threads at once.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/result.h"
#include "runtime/async_waiter.h"
#include "runtime/cancel.h"
#include "runtime/error.h"

namespace tolvek_runtime {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  // A coroutine waiting in async_recv, if any.
  std::shared_ptr<AsyncWaiter<tolvek_core::Result<T, RuntimeError>>> async_waiter;

  // Takes the waiting coroutine if it is still to be resumed. Requires mu.
  std::shared_ptr<AsyncWaiter<tolvek_core::Result<T, RuntimeError>>> take_async_waiter_locked() {
    auto w = std::move(async_waiter);
    if (w && !w->claim()) w.reset();  // being cancelled: it takes itself out
    return w;
  }
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Delivers `value`; false (and the value is dropped) if the receiver is
  // already gone. The sender is spent afterwards.
  bool send(T value) {
    if (!state_) std::abort();  // sent twice
    bool delivered;
    std::shared_ptr<detail::AsyncWaiter<tolvek_core::Result<T, RuntimeError>>> waiter;
    {
      std::lock_guard lock(state_->mu);
      delivered = !state_->receiver_gone;
      if (delivered) {
        waiter = state_->take_async_waiter_locked();
        if (!waiter) state_->value.emplace(std::move(value));
      }
      state_->sender_gone = true;
    }
    if (waiter) waiter->resume(std::move(value));
    state_.reset();
    return delivered;
  }

  // True once the receiver is gone: the reply is no longer wanted.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

 private:
  void close() {
    if (!state_) return;
    std::shared_ptr<detail::AsyncWaiter<tolvek_core::Result<T, RuntimeError>>> waiter;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_gone = true;
      waiter = state_->take_async_waiter_locked();
    }
    if (waiter) waiter->resume(tolvek_core::Err{RuntimeError::kClosed});
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // The value if it has arrived, without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mu);
    if (!state_->value) return std::nullopt;
    T v = std::move(*state_->value);
    state_->value.reset();
    return v;
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
  }

  friend struct detail::AsyncCellAccess;
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tolvek_runtime
