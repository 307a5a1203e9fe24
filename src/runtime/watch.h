// Watch<T>: a cell holding the latest value of something that changes (a
// connection's basis), observed by any number of waiters.
//
// `make_watch(initial)` returns the single sender and a first receiver;
// receivers are copied or made with `subscribe()`. Each receiver remembers
// the version it last saw. Coroutines wait on the cell with `async_changed`
// (a version newer than the one seen) and `async_wait_for` (a value that
// satisfies a predicate), in runtime/async_watch.h. Every send resumes every
// waiter whose wait is over, checked under the cell's lock, so no update is
// lost; intermediate values may be skipped, never the latest. When the
// sender is destroyed, waits that can no longer be satisfied end with
// kClosed.
//
// Ownership: the ends share the cell; T is copied out to readers. Predicates
// run under the cell's lock, so they must be quick and must not use the cell.
// Thread-safety: all operations may be called concurrently, except that one
// receiver object must not be used from two threads at once (copy it).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/result.h"
#include "runtime/async_waiter.h"
#include "runtime/cancel.h"
#include "runtime/error.h"

namespace tolvek_runtime {

namespace detail {

// What a coroutine waiting on a cell gets: the value and its version.
template <class T>
using WatchSeen = tolvek_core::Result<std::pair<T, std::uint64_t>, RuntimeError>;

// A coroutine suspended on a cell: until `pred` holds, or (without `pred`)
// until the version differs from `seen`.
template <class T>
struct WatchAsyncWait {
  std::shared_ptr<AsyncWaiter<WatchSeen<T>>> waiter;
  std::function<bool(const T&)> pred;
  std::uint64_t seen = 0;
};

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  // The outcome for `w` now, if its wait is over. Requires mu.
  std::optional<WatchSeen<T>> check_locked(const WatchAsyncWait<T>& w) const {
    if (w.pred ? w.pred(std::as_const(value)) : version != w.seen) {
      return WatchSeen<T>(std::pair<T, std::uint64_t>(value, version));
    }
    if (sender_gone) return WatchSeen<T>(tolvek_core::Err{RuntimeError::kClosed});
    return std::nullopt;
  }

  // Takes out the waiting coroutines whose wait is over, with their
  // outcomes, to be resumed after mu is released. A waiter whose
  // cancellation has won stays: its cancellation takes it out. Requires mu.
  void collect_locked(std::vector<std::pair<std::shared_ptr<AsyncWaiter<WatchSeen<T>>>, WatchSeen<T>>>& out) {
    for (auto it = async_waits.begin(); it != async_waits.end();) {
      std::optional<WatchSeen<T>> outcome = check_locked(*it);
      if (outcome && it->waiter->claim()) {
        out.emplace_back(std::move(it->waiter), std::move(*outcome));
        it = async_waits.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu;
  T value;
  std::uint64_t version = 0;  // bumped by every send
  bool sender_gone = false;
  std::list<WatchAsyncWait<T>> async_waits;
};

template <class T>
void resume_all(std::vector<std::pair<std::shared_ptr<AsyncWaiter<WatchSeen<T>>>, WatchSeen<T>>>& ready) {
  for (auto& [w, outcome] : ready) w->resume(std::move(outcome));
}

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

  // True once the sender is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->sender_gone;
  }

 private:
  friend struct detail::AsyncCellAccess;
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
    std::vector<std::pair<std::shared_ptr<detail::AsyncWaiter<detail::WatchSeen<T>>>, detail::WatchSeen<T>>>
        ready;
    {
      std::lock_guard lock(state_->mu);
      modify(state_->value);
      ++state_->version;
      if (!state_->async_waits.empty()) state_->collect_locked(ready);
    }
    detail::resume_all<T>(ready);
  }

  T get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    std::vector<std::pair<std::shared_ptr<detail::AsyncWaiter<detail::WatchSeen<T>>>, detail::WatchSeen<T>>>
        ready;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_gone = true;
      state_->collect_locked(ready);
    }
    detail::resume_all<T>(ready);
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
