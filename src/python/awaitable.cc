#include "python/awaitable.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/runtime.h"

namespace tolvek_python {
namespace {

using tolvek_runtime::CancelSource;
using tolvek_runtime::CancelToken;

// Set by the atexit hook: from then on runtime threads leave Python alone
// and no new operation starts. A runtime thread that waits for the
// interpreter lock once finalisation has begun is ended by the interpreter
// (its stack unwound by force, which the task frames below cannot survive),
// so the hook also waits for the threads that are already attaching or
// attached to finish. Guarded by `attach_mu`, like `attached`.
std::mutex attach_mu;
std::condition_variable attach_cv;
bool python_gone = false;
int attached = 0;  // runtime threads between `begin_attach` and `end_attach`
// How long the atexit hook waits for them; a thread still attaching after
// that is left to the interpreter.
constexpr std::chrono::seconds kShutdownWait{10};

bool shutting_down() {
  std::lock_guard lock(attach_mu);
  return python_gone;
}

// True when the calling runtime thread may attach; it must then call
// `end_attach` once detached again.
bool begin_attach() {
  std::lock_guard lock(attach_mu);
  if (python_gone) return false;
  ++attached;
  return true;
}

void end_attach() {
  std::lock_guard lock(attach_mu);
  if (--attached == 0) attach_cv.notify_all();
}
// The process that created the runtime; 0 before the first awaitable.
std::atomic<pid_t> runtime_pid{0};

// What a running task holds of the Python side. Its references are released
// by `release`, attached to the interpreter; a frame destroyed without it
// (the interpreter going away) leaks them rather than touch Python detached.
struct Frame {
  PyObject* loop = nullptr;     // strong
  PyObject* future = nullptr;   // strong
  PyObject* context = nullptr;  // strong
  void release() {
    Py_CLEAR(loop);
    Py_CLEAR(future);
    Py_CLEAR(context);
  }
};

// ---- the done callback: cancelling the future cancels the body's token

void destroy_source(PyObject* capsule) {
  delete static_cast<CancelSource*>(PyCapsule_GetPointer(capsule, "tolvek.cancel"));
}

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* source = static_cast<CancelSource*>(PyCapsule_GetPointer(capsule, "tolvek.cancel"));
  if (source == nullptr) return nullptr;
  PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  if (cancelled == nullptr) return nullptr;
  int is_cancelled = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  if (is_cancelled < 0) return nullptr;
  if (is_cancelled) {
    // Cancellation callbacks may take locks a worker holds while it waits
    // to attach; never run them attached.
    Py_BEGIN_ALLOW_THREADS source->cancel();
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

PyMethodDef on_future_done_def = {"_tolvek_cancel_work", on_future_done, METH_O, nullptr};

// ---- the completion, run on the loop's thread

// complete(future, ok, outcome): sets the result or the exception unless
// the future was cancelled meanwhile.
PyObject* complete(PyObject*, PyObject* args) {
  PyObject* future = nullptr;
  PyObject* ok = nullptr;
  PyObject* outcome = nullptr;
  if (!PyArg_ParseTuple(args, "OOO", &future, &ok, &outcome)) return nullptr;
  PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  if (cancelled == nullptr) return nullptr;
  int is_cancelled = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  if (is_cancelled < 0) return nullptr;
  if (is_cancelled) Py_RETURN_NONE;
  PyObject* r = PyObject_CallMethod(future, ok == Py_True ? "set_result" : "set_exception", "(O)", outcome);
  if (r == nullptr) return nullptr;
  Py_DECREF(r);
  Py_RETURN_NONE;
}

PyMethodDef complete_def = {"_tolvek_complete", complete, METH_VARARGS, nullptr};

// Hands the outcome to the loop; attached. Steals `outcome`.
void deliver(Frame& frame, bool ok, PyObject* outcome) {
  if (shutting_down()) {
    // The loop may be closed already; nobody can receive the outcome.
    Py_DECREF(outcome);
    return;
  }
  PyObject* cancelled = PyObject_CallMethod(frame.future, "cancelled", nullptr);
  int is_cancelled = 0;
  if (cancelled == nullptr) {
    PyErr_WriteUnraisable(frame.future);
  } else {
    is_cancelled = PyObject_IsTrue(cancelled);
    Py_DECREF(cancelled);
    if (is_cancelled < 0) {
      PyErr_WriteUnraisable(frame.future);
      is_cancelled = 0;
    }
  }
  if (is_cancelled) {
    Py_DECREF(outcome);  // a new _PeerBackend closes its peer here
    return;
  }
  PyObject* completion = PyCFunction_New(&complete_def, nullptr);
  PyObject* schedule = PyObject_GetAttrString(frame.loop, "call_soon_threadsafe");
  PyObject* args = nullptr;
  PyObject* kwargs = nullptr;
  PyObject* r = nullptr;
  if (completion != nullptr && schedule != nullptr) {
    args = Py_BuildValue("(OOOO)", completion, frame.future, ok ? Py_True : Py_False, outcome);
    kwargs = Py_BuildValue("{sO}", "context", frame.context);
    if (args != nullptr && kwargs != nullptr) r = PyObject_Call(schedule, args, kwargs);
  }
  if (r == nullptr) PyErr_WriteUnraisable(frame.future);
  Py_XDECREF(r);
  Py_XDECREF(args);
  Py_XDECREF(kwargs);
  Py_XDECREF(schedule);
  Py_XDECREF(completion);
  Py_DECREF(outcome);
}

// A runtime thread's interpreter thread state, made at its first delivery
// and kept (detached) until the thread ends. Without it every delivery
// would create and delete a thread state, mapping and unmapping its frame
// stack each time (an unmap interrupts every processor to flush its TLB).
// Used only between begin_attach and end_attach.
class KeptThreadState {
 public:
  KeptThreadState() = default;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;

  // Attaches the calling thread; undo with PyGILState_Release.
  PyGILState_STATE attach() {
    if (saved_ == nullptr) {
      outer_ = PyGILState_Ensure();  // the thread's own state, attached
      saved_ = PyEval_SaveThread();  // detached again, the state kept
    }
    return PyGILState_Ensure();  // finds the kept state: no new one
  }

  // At the thread's end: the state is deleted, unless the interpreter is
  // shutting down (it then owns, and clears, every thread state).
  ~KeptThreadState() {
    if (saved_ == nullptr || !begin_attach()) return;
    PyEval_RestoreThread(saved_);
    PyGILState_Release(outer_);  // the last release deletes the state
    end_attach();
  }

 private:
  PyThreadState* saved_ = nullptr;
  PyGILState_STATE outer_ = PyGILState_UNLOCKED;
};

// Runs the finish and delivers; on a runtime thread, detached on entry.
void finish_on_runtime(std::unique_ptr<Frame> frame, Finish finish) {
  if (!begin_attach()) return;  // the frame's references are leaked
  thread_local KeptThreadState kept;
  PyGILState_STATE gil = kept.attach();
  PyObject* result = finish ? finish() : (PyErr_SetString(PyExc_SystemError, "missing outcome"), nullptr);
  if (result != nullptr) {
    deliver(*frame, true, result);
  } else {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (value == nullptr) {
      Py_INCREF(Py_None);
      value = Py_None;
    }
    deliver(*frame, false, value);
  }
  frame->release();
  PyGILState_Release(gil);
  end_attach();
  // The finish holds only native state (a large result, handles whose
  // release may close a peer and wait for its run loop): released after
  // the outcome is on its way, with the interpreter free.
  finish = nullptr;
}

PyObject* on_exit(PyObject*, PyObject*) {
  {
    std::lock_guard lock(attach_mu);
    python_gone = true;
  }
  // In a forked child the runtime threads are gone; nothing can finish.
  const pid_t owner = runtime_pid.load();
  if (owner != 0 && owner != getpid()) Py_RETURN_NONE;
  // Let the threads that are attaching get the interpreter lock and finish.
  PyThreadState* state = PyEval_SaveThread();
  {
    std::unique_lock lock(attach_mu);
    attach_cv.wait_for(lock, kShutdownWait, [] { return attached == 0; });
  }
  PyEval_RestoreThread(state);
  Py_RETURN_NONE;
}

PyMethodDef on_exit_def = {"_tolvek_at_exit", on_exit, METH_NOARGS, nullptr};

// `module` imported once and kept for the life of the process (the import
// machinery costs more than the call it serves); attached.
bool imported(PyObject*& module, const char* name) {
  if (module == nullptr) module = PyImport_ImportModule(name);
  return module != nullptr;
}

}  // namespace

Finish finish_none() {
  return [] { Py_RETURN_NONE; };
}

int register_shutdown_hook() {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return -1;
  PyObject* hook = PyCFunction_New(&on_exit_def, nullptr);
  PyObject* r = hook == nullptr ? nullptr : PyObject_CallMethod(atexit, "register", "(O)", hook);
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

PyObject* make_awaitable(Body body) {
  if (shutting_down()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "tolvek cannot start operations while the interpreter is shutting down");
    return nullptr;
  }
  pid_t pid = runtime_pid.load();
  if (pid != 0 && pid != getpid()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "tolvek cannot run operations in a forked child process; use the multiprocessing "
                    "'spawn' start method");
    return nullptr;
  }
  auto frame = std::make_unique<Frame>();
  struct ReleaseOnFailure {
    std::unique_ptr<Frame>& frame;
    ~ReleaseOnFailure() {
      if (frame) frame->release();
    }
  } release_on_failure{frame};
  {
    static PyObject* asyncio = nullptr;
    if (!imported(asyncio, "asyncio")) return nullptr;
    frame->loop = PyObject_CallMethod(asyncio, "get_running_loop", nullptr);
    if (frame->loop == nullptr) return nullptr;
  }
  {
    static PyObject* contextvars = nullptr;
    if (!imported(contextvars, "contextvars")) return nullptr;
    frame->context = PyObject_CallMethod(contextvars, "copy_context", nullptr);
    if (frame->context == nullptr) return nullptr;
  }
  CancelSource source;
  frame->future = PyObject_CallMethod(frame->loop, "create_future", nullptr);
  if (frame->future == nullptr) return nullptr;
  {
    PyObject* capsule = PyCapsule_New(new CancelSource(source), "tolvek.cancel", destroy_source);
    if (capsule == nullptr) return nullptr;
    PyObject* callback = PyCFunction_New(&on_future_done_def, capsule);
    Py_DECREF(capsule);
    if (callback == nullptr) return nullptr;
    PyObject* r = PyObject_CallMethod(frame->future, "add_done_callback", "(O)", callback);
    Py_DECREF(callback);
    if (r == nullptr) return nullptr;
    Py_DECREF(r);
  }
  PyObject* future = frame->future;
  Py_INCREF(future);
  if (pid == 0) runtime_pid.store(getpid());
  // Spawning only queues the task; nothing here waits.
  auto shared_frame = std::make_shared<std::unique_ptr<Frame>>(std::move(frame));
  // The task has no parent token, so it always runs (and releases the frame
  // attached); the body alone observes the future's cancellation.
  auto task = [shared_frame, source, body = std::move(body)]() mutable {
    Finish finish;
    try {
      finish = body(source.token());
    } catch (const std::exception& e) {
      // A broken invariant: reported to the caller, never into the loop.
      finish = [message = std::string(e.what())]() -> PyObject* {
        PyErr_Format(PyExc_SystemError, "internal error: %s", message.c_str());
        return nullptr;
      };
    }
    body = nullptr;
    finish_on_runtime(std::move(*shared_frame), std::move(finish));
  };
  (void)tolvek_runtime::spawn(std::move(task));
  return future;
}

}  // namespace tolvek_python
