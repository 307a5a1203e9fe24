// Runtime: where the library's tasks run.
//
// Tasks are blocking functions taking a `const CancelToken&` (or nothing),
// run on worker threads. `spawn` is for tasks, including long-lived ones such
// as a connection's run loop: its pool grows so that a task blocked for a
// long time never keeps another from starting. `spawn_blocking` is for short
// blocking work (file and database reads); its pool is smaller and queues
// what exceeds it. Both pools retire idle threads.
//
// Each task gets a fresh token, a child of `parent` when one is given, so
// cancelling the parent (a connection closing) cancels the task too.
//
// Ownership: `Runtime::global()` is created on first use and never torn down.
// A Runtime built directly (tests) waits in its destructor for all its
// tasks, which must therefore be able to finish. Thread-safety: all
// operations may be called concurrently, including from tasks.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/cancel.h"
#include "runtime/join_handle.h"
#include "runtime/thread_pool.h"

namespace tolvek_runtime {

struct RuntimeOptions {
  // Upper bound on task threads; a task spawned beyond it waits for one.
  std::size_t max_task_threads = 512;
  std::size_t max_blocking_threads = 64;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(10);
};

namespace detail {

template <class F>
using TaskResult =
    std::conditional_t<std::is_invocable_v<F&, const CancelToken&>,
                       std::invoke_result<F&, const CancelToken&>, std::invoke_result<F&>>::type;

}  // namespace detail

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static Runtime& global();

  template <class F>
  JoinHandle<detail::TaskResult<std::decay_t<F>>> spawn(F&& fn, const CancelToken& parent = {}) {
    return start(tasks_, std::forward<F>(fn), parent);
  }

  template <class F>
  JoinHandle<detail::TaskResult<std::decay_t<F>>> spawn_blocking(F&& fn, const CancelToken& parent = {}) {
    return start(blocking_, std::forward<F>(fn), parent);
  }

  std::size_t task_threads() const { return tasks_.thread_count(); }
  std::size_t blocking_threads() const { return blocking_.thread_count(); }

 private:
  template <class F>
  static JoinHandle<detail::TaskResult<std::decay_t<F>>> start(ThreadPool& pool, F&& fn,
                                                               const CancelToken& parent) {
    using Fn = std::decay_t<F>;
    using T = detail::TaskResult<Fn>;
    auto state = std::make_shared<detail::TaskState<T>>(parent.child());
    // std::function needs a copyable callable; the task itself may be
    // move-only, so it travels behind a shared pointer.
    auto holder = std::make_shared<Fn>(std::forward<F>(fn));
    pool.submit([state, holder]() mutable {
      auto fn = std::move(holder);
      state->run(std::move(*fn));
    });
    return JoinHandle<T>(std::move(state));
  }

  // Declared in this order so blocking work a task waits on outlives it.
  ThreadPool blocking_;
  ThreadPool tasks_;
};

// Shorthands for the global runtime.
template <class F>
auto spawn(F&& fn, const CancelToken& parent = {}) {
  return Runtime::global().spawn(std::forward<F>(fn), parent);
}

template <class F>
auto spawn_blocking(F&& fn, const CancelToken& parent = {}) {
  return Runtime::global().spawn_blocking(std::forward<F>(fn), parent);
}

}  // namespace tolvek_runtime
