// Test helper shared by the module tests: runs one awaitable operation to
// its end from the test's own thread and gives back its value.
//
// The operation runs as a task of a runtime (the global one unless a test
// gives its own); the test's thread waits for it, which a test thread may
// do and a worker may not (TaskHandle::join refuses there). A task still
// running after the patience bound (kPatience unless the test gives its
// own) is cancelled and the call throws, so a hang fails the test instead of
// hanging the suite; so does a task that ended cancelled. An exception that ends the operation is rethrown.
// Tests that run operations side by side, or cancel one, use spawn, cancel and join themselves.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/eventually.h"
#include "runtime/async_runtime.h"

namespace tolvek_test {

template <class T>
T run_to_end(asio::awaitable<T> op,
             tolvek_runtime::AsyncRuntime& runtime = tolvek_runtime::AsyncRuntime::global(),
             std::chrono::nanoseconds patience = kPatience) {
  auto task = runtime.spawn(std::move(op));
  if (!task.wait_for(patience)) {
    // The operation may refer to the test's locals: it is given the time to
    // unwind before the throw destroys them.
    task.cancel();
    (void)task.wait_for(patience);
    throw std::runtime_error("the task did not finish in time");
  }
  auto outcome = task.join();
  if (!outcome.ok()) throw std::runtime_error("the task was cancelled");
  if constexpr (!std::is_void_v<T>) return std::move(outcome).value();
}

}  // namespace tolvek_test
