// Posting into a task's strand from a thread outside the runtime.
//
// A strand handle refers to its io_context's strand service. A thread that
// is not one of the runtime's workers (a clock thread, a gRPC completion
// thread, a caller cancelling a task) must hold no strand handle once its
// job is queued: the job may run, end its task and let the runtime be
// destroyed before that thread drops the handle, whose destructor would
// then reach the destroyed service. `post_into_strand` moves the strand
// into the job, posts the job to the io_context itself, and enters the
// strand on the worker that runs it (where an idle strand is entered at
// once, without a second post). On a worker it is a plain post to the
// strand.
//
// Thread-safety: callable from any thread while the runtime is alive.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <utility>

namespace tolvek_runtime {

using TaskStrand = asio::strand<asio::io_context::executor_type>;

template <class Job>
void post_into_strand(TaskStrand strand, Job job) {
  auto context = strand.get_inner_executor();
  // A worker's own handle cannot outlive the runtime, which joins its
  // workers before it goes: it posts to the strand directly.
  if (context.running_in_this_thread()) {
    asio::post(strand, std::move(job));
    return;
  }
  asio::post(context, [strand = std::move(strand), job = std::move(job)]() mutable {
    asio::dispatch(strand, std::move(job));
  });
}

// For an executor of unknown kind, taken by value: a task's strand is moved
// out of it into the job, the way above, so neither the caller's copy nor
// this one refers to the strand afterwards; any other executor (a plain
// io_context executor holds no reference) is posted to directly. A caller
// that keeps its executor in a callback run from outside the runtime moves
// it in here.
template <class Job>
void post_into_strand(asio::any_io_executor ex, Job job) {
  if (TaskStrand* strand = ex.target<TaskStrand>()) {
    post_into_strand(std::move(*strand), std::move(job));
  } else {
    asio::post(ex, std::move(job));
  }
}

}  // namespace tolvek_runtime
