// InlineExecutor: an executor that runs what it is given at once, on the
// calling thread.
//
// It is the executor of a spawned task's completion handler
// (async_runtime.h). asio::co_spawn posts the handler of a body that ended
// without ever suspending; posted to the task's strand, that handler left
// the strand's invoker to be queued on the io_context again, which woke a
// second worker only to run a few lines of bookkeeping. Run inline, the
// handler runs on the worker that ends the body, still on the task's
// strand.
//
// It claims `blocking.never` without honouring it, so it is only for
// handlers that may run inside the code that completes them: short, never
// throwing, never waiting, taking no lock that the completing code holds.
// Thread-safety: stateless; any thread.
#pragma once

#include <asio/execution/blocking.hpp>
#include <utility>

namespace tolvek_runtime::detail {

struct InlineExecutor {
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  friend bool operator==(const InlineExecutor&, const InlineExecutor&) noexcept { return true; }
  friend bool operator!=(const InlineExecutor&, const InlineExecutor&) noexcept { return false; }
};

}  // namespace tolvek_runtime::detail
