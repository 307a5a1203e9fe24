// AsyncRuntime: where the library's coroutines run.
//
// A fixed set of worker threads (by default one per core, at least two) runs
// one asio::io_context, whose timer queue and reactor are the timer and I/O
// drivers; beside it a bounded blocking pool (16 threads by default) runs
// blocking calls (`run_blocking`). An operation that waits (a sleep, a cell,
// a reply, a permit, a socket) suspends its coroutine and holds no thread,
// so the thread count stays fixed however many operations wait at once.
//
// `spawn(body)` starts a coroutine as a task on its own strand (its steps
// never run concurrently with each other, nor with the delivery of its
// cancellation) and returns a TaskHandle (runtime/async_task.h). The task is
// cancelled by the handle, or when a runtime built directly is destroyed.
//
// Ownership and lifetime: `AsyncRuntime::global()` is created on first use
// and never torn down, so exiting the process never waits for its threads.
// A forked child has none of its parent's threads: its first `global()`
// creates a fresh runtime (the parent's copy is left alone, untouched, since
// its locks may have been held at the fork); tasks and strands of the
// parent's runtime never run in the child. A runtime built directly (tests)
// cancels its remaining tasks in its destructor, waits for them to end, then
// stops and joins its threads; the blocking jobs it started must be able to
// finish.
//
// Threads: tasks and every coroutine resumption run on the workers; a worker
// never blocks on a task (`TaskHandle::join` and its waits refuse there),
// nor in any long call: blocking work belongs in `run_blocking`.
// Thread-safety: all operations may be called concurrently from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/async_task.h"
#include "runtime/cancel.h"
#include "runtime/inline_executor.h"

namespace tolvek_runtime {

struct AsyncRuntimeOptions {
  // 0: std::thread::hardware_concurrency(); never fewer than 2, so one
  // task busy between suspension points never stalls all the others.
  std::size_t worker_threads = 0;
  // The bound on blocking calls that run at once; more wait in its queue.
  std::size_t blocking_threads = 16;
};

class AsyncRuntime {
 public:
  using Executor = asio::io_context::executor_type;

  explicit AsyncRuntime(AsyncRuntimeOptions options = {});
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  ~AsyncRuntime();

  static AsyncRuntime& global();

  // The runtime whose worker thread calls this; null on any other thread.
  static AsyncRuntime* current();

  template <class T>
  TaskHandle<T> spawn(asio::awaitable<T> body) {
    auto state = std::make_shared<detail::AsyncTaskState<T>>(asio::make_strand(io_));
    task_started();
    // The completion runs inline where the body ends, on the task's strand
    // (detail::InlineExecutor): posted, it would wake a second worker.
    asio::co_spawn(state->strand(), detail::run_task_body(state, std::move(body)),
                   asio::bind_cancellation_slot(
                       state->signal().slot(),
                       asio::bind_executor(detail::InlineExecutor{}, [this, state](std::exception_ptr error) {
                         state->finish(std::move(error));
                         task_ended();
                       })));
    // Linked only now: co_spawn has installed its handler in the signal on
    // this thread, and every later emit is posted to the strand.
    if (tasks_.has_value()) {
      std::weak_ptr<detail::AsyncTaskState<T>> weak = state;
      state->keep_link(tasks_->token().on_cancel([weak] {
        if (auto s = weak.lock()) s->cancel();
      }));
    }
    return TaskHandle<T>(std::move(state));
  }

  Executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  std::size_t worker_threads() const { return workers_.size(); }
  std::size_t blocking_threads() const { return blocking_threads_; }
  // Tasks spawned and not yet ended.
  std::size_t live_tasks() const;

 private:
  struct GlobalTag {};
  AsyncRuntime(AsyncRuntimeOptions options, GlobalTag);

  void task_started();
  void task_ended();

  asio::io_context io_;
  asio::executor_work_guard<Executor> keep_running_;
  std::size_t blocking_threads_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  // Cancels the remaining tasks of a runtime built directly; none for the
  // global runtime, which is never destroyed.
  std::optional<CancelSource> tasks_;
  mutable std::mutex mu_;
  std::condition_variable all_ended_;
  std::size_t live_ = 0;
};

// Shorthand for the global runtime.
template <class T>
TaskHandle<T> spawn_async(asio::awaitable<T> body) {
  return AsyncRuntime::global().spawn(std::move(body));
}

}  // namespace tolvek_runtime
