// `block_on(op, parent)`: the blocking form of an awaitable operation, for
// threads that are not the asynchronous runtime's.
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
#include <stdexcept>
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

}  // namespace tolvek_runtime
