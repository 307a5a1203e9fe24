// Awaitable: turns an operation's body into an asyncio future.
//
// `make_awaitable` is called by a module function or method, attached to the
// interpreter, after its call-time checks. It finds the running event loop
// (no loop: asyncio's RuntimeError, nothing started), copies the caller's
// context, creates a future whose done callback cancels the operation when
// the future is cancelled, and spawns the body as a task on the process-wide
// asynchronous runtime (runtime/async_runtime.h). The body starts at once,
// whether or not the future is ever awaited.
//
// The body is an AsyncBody, a coroutine run on the runtime's workers: a
// body that never waits (a local read, `peer.db()`) runs its CPU work right
// there; a body that waits suspends and holds no thread, so any number of
// pending operations hold a fixed set of threads.
//
// Bodies run detached from the interpreter and never touch Python; they
// answer a `Finish`, which is later called attached to build the result
// object (a new reference) or raise (nullptr with the exception set).
//
// Cancelling the future cancels the task: a body suspended on a runtime
// wait (a gRPC call, a PostgreSQL query, a sleep) is dropped at its
// suspension point, with what it owns. The cancellation is delivered on the
// task's strand, so it never reaches a body that is busy on its worker,
// nor anything at all while every worker is busy. A body whose work between
// suspension points can take long (a local query's evaluation) therefore
// also gets a stop flag, set at once on the interpreter's thread when the
// future is cancelled, which that work polls.
//
// Delivery: runtime workers never attach to the interpreter (a worker
// waiting for the interpreter lock while Python code holds it would stall
// every coroutine queued on it). A finished task queues its outcome (the
// frame and the Finish) on its loop's channel, and the loop's thread calls
// the Finish and settles the future itself: that is the one way an answer
// reaches its future. The channel wakes the loop through an eventfd the loop
// watches with add_reader (made on the loop's first call), so the answer
// crosses one thread and nobody else takes the interpreter lock for it. A
// loop that cannot watch a file descriptor is woken by the relay thread
// instead, which schedules the delivery with `call_soon_threadsafe` in the
// caller's context (copied at the call); so is a loop that has closed,
// which refuses with its own error. A cancelled future's outcome is never
// converted. Failures nobody can receive (asking the future, scheduling the
// delivery) go to PyErr_WriteUnraisable. A C++ exception out of a body
// becomes SystemError "internal error: ...".
//
// Interpreter shutdown and fork: once the module's atexit hook has run, no
// future is settled any more, the relay thread no longer attaches to the
// interpreter (its outcomes are dropped, their Python references
// deliberately leaked) and a new call raises RuntimeError; the hook first
// lets a relay already attaching finish, since a thread still waiting for
// the interpreter when finalisation begins would be ended by force. In a
// forked child, whose runtime and relay threads did not survive the fork,
// a call raises RuntimeError instead of hanging, and a future inherited
// from the parent stays the parent's: cancelling it in the child cancels
// nothing.
//
// Ownership: a Finish owns only native data, also after it is called. Once
// the outcome is delivered (or dropped) it is released, with the body and
// what it captured, by the frame's release thread: it may hold the last
// reference to a peer, whose release waits for the connection to end, and
// a large result is freed there too, holding up neither the loop nor a
// worker. The frame owns its references to the loop, the future and the
// context and releases them attached to the interpreter.
// Thread safety: `make_awaitable` needs the interpreter attached; bodies run
// on any runtime thread.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>

namespace tolvek_python {

// Called attached to the interpreter: a new reference, or nullptr with an
// exception set.
using Finish = std::function<PyObject*()>;
// Run on a runtime worker, detached from the interpreter. Its work between
// suspension points must never block (see runtime/async_runtime.h).
using AsyncBody = std::function<asio::awaitable<Finish>()>;

// The future of the body, or nullptr with an exception set (nothing started).
// `stop` (may be null) is the body's stop flag (see above), which the body
// shares.
PyObject* make_awaitable(AsyncBody body, std::shared_ptr<std::atomic<bool>> stop = nullptr);

// A Finish that returns None.
Finish finish_none();

// Registers the atexit hook that stops deliveries, and the relay thread's
// attaching to the interpreter, during shutdown. Called by the module's execution step.
int register_shutdown_hook();

// True once that hook has run: the interpreter is going away and no new
// operation starts. Any thread.
bool interpreter_shutting_down();

}  // namespace tolvek_python
