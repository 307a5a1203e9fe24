// JoinHandle<T>: the caller's handle on a task spawned on the Runtime.
//
// A task is a blocking function run on a worker thread with its own
// CancelToken. The handle waits for the task's value or exception (`join`,
// `wait`) and cancels the task's token (`abort`); a task aborted before it
// starts never runs and its join throws TaskCancelled. Dropping a handle
// detaches the task: it keeps running and its result is discarded. Use
// AbortOnDrop for tasks that must end with their owner (a connection's run
// loop).
//
// Ownership: the handle shares the task's completion state with the worker.
// Thread-safety: `abort`, `is_finished` and `wait` may be called
// concurrently; `join` must be called at most once.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/result.h"
#include "runtime/cancel.h"
#include "runtime/condition.h"
#include "runtime/error.h"

namespace tolvek_runtime {

// Thrown by join when the task was aborted before it started.
class TaskCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "task cancelled before it started"; }
};

namespace detail {

template <class T>
class TaskState {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit TaskState(CancelSource source) : source_(std::move(source)) {}

  // Runs `fn` on the calling worker thread and publishes its outcome. `fn` is
  // destroyed before the task counts as finished, so a joiner never races
  // with the destruction of what the task captured.
  template <class F>
  void run(F fn_in) {
    CancelToken token = source_.token();
    std::optional<Stored> value;
    std::exception_ptr error;
    if (token.is_cancelled()) {
      { [[maybe_unused]] F discard = std::move(fn_in); }
      error = std::make_exception_ptr(TaskCancelled());
    } else {
      F fn = std::move(fn_in);
      try {
        if constexpr (std::is_void_v<T>) {
          invoke(fn, token);
          value.emplace();
        } else {
          value.emplace(invoke(fn, token));
        }
      } catch (...) {
        error = std::current_exception();
      }
    }
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
      error_ = std::move(error);
      done_ = true;
    }
    cond_.notify_all();
  }

  void abort() const { source_.cancel(); }

  bool is_finished() const {
    std::lock_guard lock(mu_);
    return done_;
  }

  bool wait(const CancelToken& token) {
    std::unique_lock lock(mu_);
    return cond_.wait(lock, token, [&] { return done_; });
  }

  // Requires a finished task.
  T take() {
    std::lock_guard lock(mu_);
    if (error_) {
      // Moved out so that the exception object belongs to the joining thread
      // alone: the worker may drop the last reference to this state at any
      // moment, and must not release the exception the joiner is handling.
      std::exception_ptr error = std::exchange(error_, nullptr);
      std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
      if (!value_) std::abort();  // joined twice
      T v = std::move(*value_);
      value_.reset();
      return v;
    }
  }

 private:
  template <class F>
  static decltype(auto) invoke(F& fn, const CancelToken& token) {
    if constexpr (std::is_invocable_v<F&, const CancelToken&>) {
      return fn(token);
    } else {
      return fn();
    }
  }

  const CancelSource source_;
  mutable std::mutex mu_;
  Condition cond_;
  bool done_ = false;
  std::optional<Stored> value_;
  std::exception_ptr error_;
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }

  // Cancels the task's token; the task ends as soon as it notices.
  void abort() const { state_->abort(); }

  bool is_finished() const { return state_->is_finished(); }

  // Blocks until the task finished (true) or `token` is cancelled (false).
  bool wait(const CancelToken& token = {}) const { return state_->wait(token); }

  // Blocks until the task finished and returns its value, rethrowing its
  // exception. At most once.
  T join() {
    state_->wait(CancelToken());
    return state_->take();
  }

  // Like join, but gives up with Err(kCancelled) when `token` is cancelled;
  // the task keeps running (abort it if it should stop too).
  tolvek_core::Result<T, RuntimeError> join(const CancelToken& token) {
    if (!state_->wait(token)) return tolvek_core::Err{RuntimeError::kCancelled};
    if constexpr (std::is_void_v<T>) {
      state_->take();
      return {};
    } else {
      return state_->take();
    }
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Owns a JoinHandle and aborts the task when destroyed (without waiting for
// it to end). Movable, not copyable.
template <class T>
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(JoinHandle<T> handle) : handle_(std::move(handle)) {}
  AbortOnDrop(AbortOnDrop&& other) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
    if (this != &other) {
      if (handle_.valid()) handle_.abort();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ~AbortOnDrop() {
    if (handle_.valid()) handle_.abort();
  }

  JoinHandle<T>& handle() { return handle_; }

 private:
  JoinHandle<T> handle_;
};

}  // namespace tolvek_runtime
