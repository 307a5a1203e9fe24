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
// Cancelling the future cancels the body's CancelToken (which reaches the
// gRPC call, PostgreSQL query or sleep in flight) and the task: a body
// suspended on a runtime wait is dropped at once, with what it owns. Both
// are cancelled from a runtime worker, so neither reaches a body that is
// busy on its worker, nor anything at all while every worker is busy. A
// body whose work between suspension points can take long (a local query's
// evaluation) therefore also gets a stop flag, set at once on the
// interpreter's thread when the future is cancelled, which that work polls.
//
// Delivery: runtime workers never attach to the interpreter (a worker
// waiting for the interpreter lock while Python code holds it would stall
// every coroutine queued on it). Each loop gets a channel on its first
// call: an eventfd the loop watches with add_reader. A finished task
// queues its Finish on the channel and writes the eventfd; the loop's
// thread, woken, calls the Finish and sets the future's result or
// exception itself, so the answer crosses one thread and nobody else takes
// the interpreter lock for it. The native data is then released by the
// frame's one delivery thread (within a few milliseconds: a stream of
// answers wakes it once per period, not once per answer). A cancelled future's outcome goes to that
// thread too, which calls the Finish and releases the result detached from
// the loop (a new `_PeerBackend` then closes its peer). A loop that cannot
// watch a file descriptor, or has closed, is served by the delivery thread
// alone: it attaches once per batch, calls each Finish and hands the
// outcome to the loop with `call_soon_threadsafe` in the copied context.
// Failures nobody can receive (asking the future, scheduling the
// completion) go to PyErr_WriteUnraisable. A C++ exception out of a body
// becomes SystemError "internal error: ...".
//
// Interpreter shutdown and fork: once the module's atexit hook has run, the
// delivery thread no longer attaches to the interpreter (outcomes are
// dropped, their Python references deliberately leaked) and a new call
// raises RuntimeError; the hook first lets a delivery already attaching
// finish, since a thread still waiting for the interpreter when finalisation
// begins would be ended by force. In a forked child, whose runtime and
// delivery threads did not survive the fork, a call raises RuntimeError
// instead of hanging, and a future inherited from the parent stays the
// parent's: cancelling it in the child cancels nothing.
//
// Ownership: a Finish owns only native data, also after it is called; it is
// released by the delivery thread detached, once the outcome is on its way
// (so a large result is freed, or a peer closed, without holding the
// interpreter and never on a runtime worker). So is the body itself, with
// what it captured. The frame owns its references to the loop, the future
// and the context and releases them attached to the interpreter.
// Thread safety: `make_awaitable` needs the interpreter attached; bodies run
// on any runtime thread.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>

#include "runtime/cancel.h"

namespace tolvek_python {

// Called attached to the interpreter: a new reference, or nullptr with an
// exception set.
using Finish = std::function<PyObject*()>;
// Run on a runtime worker, detached from the interpreter. Its work between
// suspension points must never block (see runtime/async_runtime.h).
using AsyncBody = std::function<asio::awaitable<Finish>(tolvek_runtime::CancelToken)>;

// The future of the body, or nullptr with an exception set (nothing started).
// `stop` (may be null) is the body's stop flag (see above), which the body
// shares.
PyObject* make_awaitable(AsyncBody body, std::shared_ptr<std::atomic<bool>> stop = nullptr);

// A Finish that returns None.
Finish finish_none();

// Registers the atexit hook that stops the delivery thread from attaching to
// the interpreter during shutdown. Called by the module's execution step.
int register_shutdown_hook();

// True once that hook has run: the interpreter is going away and no new
// operation starts. Any thread.
bool interpreter_shutting_down();

}  // namespace tolvek_python
