// Watch<T>: a cell holding the latest value of something that changes (a
// connection's basis), observed by any number of waiters.
//
// `make_watch(initial)` returns the single sender and a first receiver;
// receivers are copied or made with `subscribe()`. Each receiver remembers
// the version it last saw: `changed` waits for a newer one, `wait_for` waits
// until the value satisfies a predicate. Every send wakes every waiter, and a
// waiter re-checks under the cell's lock, so no update is lost; intermediate
// values may be skipped, never the latest. When the sender is destroyed,
// waits that can no longer be satisfied end with kClosed.
//
// Ownership: the ends share the cell; T is copied out to readers. Predicates
// run under the cell's lock, so they must be quick and must not use the cell.
// Thread-safety: all operations may be called concurrently, except that one
// receiver object must not be used from two threads at once (copy it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "core/result.h"
#include "runtime/cancel.h"
#include "runtime/condition.h"
#include "runtime/error.h"

namespace tolvek_runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mu;
  Condition cond;
  T value;
  std::uint64_t version = 0;  // bumped by every send
  bool sender_gone = false;
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
  }

  // The latest value; does not mark it seen.
  T get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  // The latest value, marked seen.
  T get_and_update() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mu);
    return state_->version != seen_;
  }

  // Waits for a value newer than the last one seen and marks it seen.
  // Err(kClosed) once the sender is gone and nothing newer remains.
  tolvek_core::Result<void, RuntimeError> changed(const CancelToken& token) {
    auto& s = *state_;
    std::unique_lock lock(s.mu);
    if (!s.cond.wait(lock, token, [&] { return s.version != seen_ || s.sender_gone; })) {
      return tolvek_core::Err{RuntimeError::kCancelled};
    }
    if (s.version == seen_) return tolvek_core::Err{RuntimeError::kClosed};
    seen_ = s.version;
    return {};
  }

  // Waits until `pred(value)` holds (checking the current value first) and
  // returns that value, marked seen. Err(kClosed) if the sender is gone and
  // the final value does not satisfy `pred`.
  template <class Pred>
  tolvek_core::Result<T, RuntimeError> wait_for(Pred pred, const CancelToken& token) {
    auto& s = *state_;
    std::unique_lock lock(s.mu);
    bool satisfied = false;
    if (!s.cond.wait(lock, token,
                     [&] { return (satisfied = pred(std::as_const(s.value))) || s.sender_gone; })) {
      return tolvek_core::Err{RuntimeError::kCancelled};
    }
    if (!satisfied) return tolvek_core::Err{RuntimeError::kClosed};
    seen_ = s.version;
    return T(s.value);
  }

  // True once the sender is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->sender_gone;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Replaces the value and wakes every waiter.
  void send(T value) {
    send_modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place under the cell's lock and wakes every waiter.
  template <class F>
  void send_modify(F&& modify) {
    {
      std::lock_guard lock(state_->mu);
      modify(state_->value);
      ++state_->version;
    }
    state_->cond.notify_all();
  }

  T get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_gone = true;
    }
    state_->cond.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace tolvek_runtime
