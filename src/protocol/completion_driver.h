// CompletionDriver: the one completion queue every awaitable gRPC operation
// of this library completes on, and the thread that drains it.
//
// An operation passes a CompletionOp as its tag; when the library completes
// the operation, the driver's thread calls `complete(ok)` on it. That call
// must be short and must never block: it only records the outcome and posts
// the waiting coroutine's resumption to its executor (or starts the next
// library operation of an abandoned call). What the tag points to must stay
// valid until `complete` has run; the library owns it until then. Whoever
// hands a tag to the library calls handing_over(tag) (handover.h) first,
// after its last write to what the tag points to; the driver takes it over
// before `complete`.
//
// Ownership and lifetime: `global()` is created on first use and never torn
// down (like AsyncRuntime::global), so exiting the process never waits for
// its thread, which counts among the gRPC library's own. A forked child has
// no thread of its parent: its first `global()` makes a fresh driver and
// leaves the parent's copy untouched.
// Thread-safety: any thread.
#pragma once

#include <grpcpp/completion_queue.h>

namespace tolvek_protocol {

class CompletionOp {
 public:
  virtual ~CompletionOp() = default;
  // On the driver's thread, once per operation started with this tag.
  virtual void complete(bool ok) = 0;
};

class CompletionDriver {
 public:
  static CompletionDriver& global();

  grpc::CompletionQueue* queue() { return &queue_; }

  CompletionDriver(const CompletionDriver&) = delete;
  CompletionDriver& operator=(const CompletionDriver&) = delete;

 private:
  CompletionDriver();
  void run();

  grpc::CompletionQueue queue_;
};

}  // namespace tolvek_protocol
