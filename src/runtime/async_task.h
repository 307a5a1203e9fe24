// TaskHandle<T>: the handle on a coroutine spawned on an AsyncRuntime.
//
// The task's outcome is a Result<T, RuntimeError>: its value, or
// Err(kCancelled) when it was cancelled (through the handle, or by the
// destruction of a runtime built directly) and dropped at a suspension point. Any
// other exception that ends the body is rethrown to whoever takes the
// outcome. The outcome can be taken once, either
//   - synchronously, `join()`, from a thread that is not a
//     worker of an asynchronous runtime (a test's own thread, a thread of
//     the blocking pool), or
//   - from another coroutine, `co_await handle.join_async()`, which holds no
//     thread while it waits.
// The blocking waits (`join`, `wait`, `wait_for`) throw std::logic_error on
// a worker: the worker they would hold may be the one the task needs, and a
// runtime whose workers all wait so never runs again.
// Dropping a handle detaches the task: it runs on, its outcome is discarded.
//
// Cancellation reaches the body through Asio's per-operation cancellation
// slot, emitted on the task's strand: the operation the body is suspended on
// ends with asio::error::operation_aborted and the body unwinds from there,
// destroying what it owns. A task that is running when cancelled runs on to
// its next suspension point. Cancelling a finished task does nothing.
//
// Ownership: the handle shares the task's state with the running coroutine.
// Thread-safety: `cancel`, `is_finished`, `wait` and `wait_for` may be
// called concurrently from any thread (the waits from no worker); the
// outcome is taken at most once.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "runtime/async_wait.h"
#include "runtime/cancel.h"
#include "runtime/error.h"
#include "runtime/strand_post.h"

namespace tolvek_runtime {

namespace detail {

// Throws std::logic_error when the calling thread is a worker of an
// asynchronous runtime (defined with AsyncRuntime::current).
void refuse_blocking_on_worker();

template <class T>
class AsyncTaskState : public std::enable_shared_from_this<AsyncTaskState<T>> {
 public:
  using Outcome = tolvek_core::Result<T, RuntimeError>;

  explicit AsyncTaskState(TaskStrand strand) : strand_(std::move(strand)) {}

  TaskStrand strand() const {
    std::lock_guard lock(mu_);
    return *strand_;
  }
  asio::cancellation_signal& signal() { return signal_; }

  void cancel() {
    cancel_requested_.store(true, std::memory_order_release);
    std::optional<TaskStrand> strand;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      strand = strand_;
    }
    // Emitted on the strand the body runs on, never concurrently with it.
    // The caller may be outside the runtime: the strand travels in the job.
    post_into_strand(std::move(*strand), [self = this->shared_from_this()] {
      if (!self->finished_on_strand_) self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  // Keeps the registration that cancels the task with its runtime until the
  // task ends (or drops it at once if it already has).
  void keep_link(CancelRegistration runtime) {
    std::lock_guard lock(mu_);
    if (!done_) runtime_link_ = std::move(runtime);
  }

  // The body's value; on the strand, just before `finish`.
  void store(Outcome outcome) { body_outcome_.emplace(std::move(outcome)); }

  // The body has ended (`error` if by an exception); on the strand.
  void finish(std::exception_ptr error) {
    finished_on_strand_ = true;
    std::optional<Outcome> outcome = std::move(body_outcome_);
    body_outcome_.reset();
    if (error && cancel_requested_.load(std::memory_order_acquire) && is_abort(error)) {
      outcome.emplace(tolvek_core::Err{RuntimeError::kCancelled});
      error = nullptr;
    }
    std::shared_ptr<AsyncWaiter<Outcome>> joiner;
    CancelRegistration runtime;
    {
      std::lock_guard lock(mu_);
      outcome_ = std::move(outcome);
      error_ = std::move(error);
      done_ = true;
      // A handle may outlive the runtime; a strand must not outlive its
      // io_context.
      strand_.reset();
      joiner = std::move(joiner_);
      runtime = std::move(runtime_link_);
      if (joiner && !joiner->claim()) joiner.reset();
    }
    done_cv_.notify_all();
    if (joiner) deliver(*joiner);
  }

  bool is_finished() const {
    std::lock_guard lock(mu_);
    return done_;
  }

  void wait() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return done_; });
  }

  bool wait_for(std::chrono::nanoseconds patience) {
    std::unique_lock lock(mu_);
    return done_cv_.wait_for(lock, patience, [&] { return done_; });
  }

  // Requires a finished task; rethrows the body's exception.
  Outcome take() {
    std::exception_ptr error;
    std::optional<Outcome> outcome;
    {
      std::lock_guard lock(mu_);
      if (taken_) std::abort();  // the outcome is taken once
      taken_ = true;
      error = std::exchange(error_, nullptr);
      outcome = std::move(outcome_);
    }
    if (error) std::rethrow_exception(error);
    return std::move(*outcome);
  }

  // Registers a coroutine waiting for the outcome (at most one).
  void add_joiner(std::shared_ptr<AsyncWaiter<Outcome>> w) {
    {
      std::lock_guard lock(mu_);
      if (!done_) {
        std::weak_ptr<AsyncTaskState> weak = this->shared_from_this();
        w->on_cancel = [weak] {
          if (auto s = weak.lock()) {
            std::lock_guard lock(s->mu_);
            s->joiner_.reset();
          }
        };
        joiner_ = std::move(w);
        return;
      }
    }
    if (w->claim()) deliver(*w);
  }

  bool cancel_requested() const { return cancel_requested_.load(std::memory_order_acquire); }

 private:
  static bool is_abort(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  void deliver(AsyncWaiter<Outcome>& w) {
    std::exception_ptr error;
    std::optional<Outcome> outcome;
    {
      std::lock_guard lock(mu_);
      if (taken_) std::abort();
      taken_ = true;
      error = std::exchange(error_, nullptr);
      outcome = std::move(outcome_);
    }
    if (error) {
      w.fail(std::move(error));
    } else {
      w.resume(std::move(*outcome));
    }
  }

  // Touched only on the strand.
  asio::cancellation_signal signal_;
  bool finished_on_strand_ = false;
  std::optional<Outcome> body_outcome_;

  std::atomic<bool> cancel_requested_{false};
  mutable std::mutex mu_;
  std::condition_variable done_cv_;  // with mu_: done_ was set
  bool done_ = false;
  bool taken_ = false;
  std::optional<TaskStrand> strand_;  // until the task has finished
  std::optional<Outcome> outcome_;
  std::exception_ptr error_;
  std::shared_ptr<AsyncWaiter<Outcome>> joiner_;
  CancelRegistration runtime_link_;
};

// The coroutine a task runs: the body, its value stored for `finish`.
template <class T>
asio::awaitable<void> run_task_body(std::shared_ptr<AsyncTaskState<T>> state, asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    state->store({});
  } else {
    // Awaited in a statement of its own: GCC 12 can reuse a frame slot
    // still in use when a co_await stands in an argument list.
    T value = co_await std::move(body);
    state->store(std::move(value));
  }
}

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  using Outcome = tolvek_core::Result<T, RuntimeError>;

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::AsyncTaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }

  // Requests cancellation (see the header comment); returns at once.
  void cancel() const { state_->cancel(); }

  bool is_finished() const { return state_->is_finished(); }

  // Blocks until the task has finished. Not on a worker (see above).
  void wait() const {
    detail::refuse_blocking_on_worker();
    state_->wait();
  }

  // Blocks until the task has finished (true) or `patience` has passed on
  // the steady clock (false; the task runs on: cancel it if it should stop
  // too). Not on a worker.
  bool wait_for(std::chrono::nanoseconds patience) const {
    detail::refuse_blocking_on_worker();
    return state_->wait_for(patience);
  }

  // Blocks until the task has finished and takes its outcome. Not on a
  // worker.
  Outcome join() {
    wait();
    return state_->take();
  }

  // Suspends the calling coroutine until the task has finished and takes
  // its outcome. Cancelling the caller ends this wait, not the task.
  asio::awaitable<Outcome> join_async() {
    auto state = state_;
    co_return co_await detail::suspend<Outcome>(
        [&state](std::shared_ptr<detail::AsyncWaiter<Outcome>> w) { state->add_joiner(std::move(w)); });
  }

 private:
  std::shared_ptr<detail::AsyncTaskState<T>> state_;
};

}  // namespace tolvek_runtime
