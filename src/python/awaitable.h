// Awaitable: turns a blocking body into an asyncio future.
//
// `make_awaitable` is called by a module function or method, attached to the
// interpreter, after its call-time checks. It finds the running event loop
// (no loop: asyncio's RuntimeError, nothing started), copies the caller's
// context, creates a future whose done callback cancels the body's token
// when the future is cancelled, and spawns the body on the process-wide
// runtime, which it creates on first use. The body starts at once, whether
// or not the future is ever awaited.
//
// A body runs detached from the interpreter on a runtime worker and never
// touches Python; it answers a `Finish`, which the frame calls attached to
// the interpreter to build the result object (a new reference) or raise
// (nullptr with the exception set). The outcome is then handed to the loop
// with `call_soon_threadsafe` in the copied context, unless the future was
// cancelled, in which case the result is released (a new `_PeerBackend`
// then closes its peer). Failures nobody can receive (asking the future,
// scheduling the completion) go to PyErr_WriteUnraisable.
//
// Cancelling the future cancels the body's CancelToken, which reaches the
// gRPC call, PostgreSQL query or sleep in flight.
//
// Interpreter shutdown and fork: once the module's atexit hook has run,
// runtime threads no longer attach to the interpreter (outcomes are dropped,
// their Python references deliberately leaked) and a new call raises
// RuntimeError; the hook first lets threads already attaching finish, since
// one still waiting for the interpreter when finalisation begins would be
// ended by force. In a forked child, whose runtime threads did not survive
// the fork, a call raises RuntimeError instead of hanging.
//
// Ownership: a Finish owns only native data, also after it is called; it is
// released detached, once the outcome is on its way (so a large result is
// freed, or a peer closed, without holding the interpreter). The frame
// owns its references to the loop, the future and the context and releases
// them attached to the interpreter. Thread safety: `make_awaitable` needs the
// interpreter attached; bodies run on any runtime thread.
#pragma once

#include <Python.h>

#include <functional>

#include "runtime/cancel.h"

namespace tolvek_python {

// Called attached to the interpreter: a new reference, or nullptr with an
// exception set.
using Finish = std::function<PyObject*()>;
// Called on a runtime worker, detached from the interpreter.
using Body = std::function<Finish(const tolvek_runtime::CancelToken&)>;

// The future of the body, or nullptr with an exception set (nothing started).
PyObject* make_awaitable(Body body);

// A Finish that returns None.
Finish finish_none();

// Registers the atexit hook that stops runtime threads from attaching to the
// interpreter during shutdown. Called by the module's execution step.
int register_shutdown_hook();

}  // namespace tolvek_python
