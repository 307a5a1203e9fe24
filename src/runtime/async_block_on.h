// `block_on(op, parent)`: the blocking form of an awaitable operation, for
// threads that are not the asynchronous runtime's.
//
// `wait_blocking(fn, cancel)`: the blocking form of `co_await
// run_blocking(fn)` (runtime/async_blocking.h) for such threads: `fn` runs
// as a job on the global runtime's blocking pool and the calling thread
// waits for its value (fn's exception is rethrown), or until `cancel` is
// cancelled: then Err(kCancelled) at once, the job runs on and its value is
// dropped (a job not started yet never runs). No task, no worker: two
// thread hops, as cheap as a blocking read can be handed off.
//
// Runs `op` as a task on AsyncRuntime::global() (cancelled with `parent`)
// and waits on the calling thread for its outcome: the value, or
// Err(kCancelled) when the task was cancelled and dropped at a suspension
// point. An exception that ends `op` is rethrown here. So a blocking form
// built on it answers exactly as its awaitable form does.
//
// Threads: never on a worker of an asynchronous runtime, whose wait would
// hold a thread the operation runs on (throws std::logic_error there). A
// job of the blocking pool may wait for an operation that needs only the
// workers (a semaphore's queue, say), never for one that needs the pool
// itself: every pool thread could be waiting so. A blocking form that
// would start pool work does its blocking step inline on such a thread
// instead (`on_runtime_thread`).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "runtime/async_runtime.h"
#include "runtime/cancel.h"
#include "runtime/error.h"

namespace tolvek_runtime {

// True on a worker of an asynchronous runtime or a thread of the global
// runtime's blocking pool: where a blocking form must not wait for work
// of the blocking pool.
inline bool on_runtime_thread() {
  if (AsyncRuntime::current() != nullptr) return true;
  return AsyncRuntime::global().blocking_pool().get_executor().running_in_this_thread();
}

template <class T>
tolvek_core::Result<T, RuntimeError> block_on(asio::awaitable<T> op, const CancelToken& parent = {}) {
  if (AsyncRuntime::current() != nullptr) {
    throw std::logic_error("blocking wait on a worker of the asynchronous runtime");
  }
  return AsyncRuntime::global().spawn(std::move(op), parent).join();
}

template <class F>
tolvek_core::Result<std::invoke_result_t<F&>, RuntimeError> wait_blocking(F fn, const CancelToken& cancel) {
  using R = std::invoke_result_t<F&>;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    std::optional<R> value;
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  if (cancel.is_cancelled()) return tolvek_core::Err{RuntimeError::kCancelled};
  asio::post(AsyncRuntime::global().blocking_pool(), [shared, fn = std::move(fn)]() mutable {
    {
      std::lock_guard lock(shared->mu);
      if (shared->abandoned) return;  // cancelled before it started
    }
    std::optional<R> value;
    std::exception_ptr error;
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(shared->mu);
      shared->value = std::move(value);
      shared->error = std::move(error);
      shared->done = true;
    }
    shared->cv.notify_all();
  });
  // The callback takes the mutex before notifying, so the wait below
  // cannot miss it between its check and its sleep.
  CancelRegistration woken = cancel.on_cancel([shared] {
    { std::lock_guard lock(shared->mu); }
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->done || cancel.is_cancelled(); });
  if (!shared->done) {
    shared->abandoned = true;
    return tolvek_core::Err{RuntimeError::kCancelled};
  }
  if (shared->error) std::rethrow_exception(shared->error);
  return std::move(*shared->value);
}

}  // namespace tolvek_runtime
