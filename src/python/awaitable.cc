#include "python/awaitable.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "python/fork_epoch.h"
#include "runtime/async_runtime.h"

namespace tolvek_python {
namespace {

// Set by the atexit hook: from then on the relay thread leaves Python
// alone and no new operation starts. A thread that waits for the
// interpreter lock once finalisation has begun is ended by the interpreter
// (its stack unwound by force), so the hook also waits for a delivery that
// is already attaching or attached to finish. Guarded by `attach_mu`, like
// `attached`.
std::mutex attach_mu;
std::condition_variable attach_cv;
bool python_gone = false;
int attached = 0;  // threads between `begin_attach` and `end_attach`
// How long the atexit hook waits for them; a thread still attaching after
// that is left to the interpreter.
constexpr std::chrono::seconds kShutdownWait{10};

bool shutting_down() {
  std::lock_guard lock(attach_mu);
  return python_gone;
}

// True when the calling thread may attach; it must then call `end_attach`
// once detached again.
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
// The fork epoch (fork_epoch.h) of the process that created the runtime;
// kNoRuntime before the first awaitable. Compared with fork_epoch() rather
// than with getpid(), which is a system call, made several times a call.
constexpr std::uint64_t kNoRuntime = ~std::uint64_t{0};
std::atomic<std::uint64_t> runtime_epoch{kNoRuntime};

// True in the process whose runtime runs the tasks (not a forked child).
bool in_runtime_process() { return runtime_epoch.load() == fork_epoch(); }
// True in a forked child of the process that created the runtime.
bool in_forked_child() {
  const std::uint64_t owner = runtime_epoch.load();
  return owner != kNoRuntime && owner != fork_epoch();
}

// What a running task holds of the Python side. Its references are released
// by `release`, attached to the interpreter; a frame destroyed without it
// (the interpreter going away) leaks them rather than touch Python detached.
struct Frame {
  PyObject* loop = nullptr;     // strong
  PyObject* future = nullptr;   // strong
  PyObject* context = nullptr;  // strong
  PyObject* on_done = nullptr;  // strong: the future's done callback
  void release() {
    Py_CLEAR(loop);
    Py_CLEAR(future);
    Py_CLEAR(context);
    Py_CLEAR(on_done);
  }
  // Takes the done callback off the future just before it is settled with
  // the outcome: the work has ended, so there is nothing left for it to
  // cancel, and the loop is spared scheduling and running it.
  void forget_done_callback() {
    if (on_done == nullptr) return;
    PyObject* r = PyObject_CallMethod(future, "remove_done_callback", "(O)", on_done);
    if (r == nullptr) PyErr_WriteUnraisable(future);
    Py_XDECREF(r);
    Py_CLEAR(on_done);
  }
};

// ---- the done callback: cancelling the future cancels the operation

// What cancelling the future cancels, held by the done callback's capsule.
// The task is set once it is spawned, on the loop's thread, before the
// callback can run there.
struct Cancellation {
  std::optional<tolvek_runtime::TaskHandle<void>> task;
  std::shared_ptr<std::atomic<bool>> stop;  // the body's stop flag, if any
};

void destroy_cancellation(PyObject* capsule) {
  auto* cancellation = static_cast<Cancellation*>(PyCapsule_GetPointer(capsule, "tolvek.cancel"));
  // In a forked child this may be the last reference to a cancellation
  // state whose lock or condition a thread of the parent held or waited on
  // at the fork: it is abandoned with the child's memory.
  if (in_forked_child()) return;
  delete cancellation;
}

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* cancellation = static_cast<Cancellation*>(PyCapsule_GetPointer(capsule, "tolvek.cancel"));
  if (cancellation == nullptr) return nullptr;
  PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  if (cancelled == nullptr) return nullptr;
  int is_cancelled = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  if (is_cancelled < 0) return nullptr;
  // A future a forked child inherited belongs to its parent's operation:
  // cancelling it there would run the parent's cancellation callbacks in
  // the child, where they take locks and signal conditions copied in
  // whatever state the parent's threads left them (the child hangs), and
  // where a gRPC call's cancel writes RST_STREAM frames onto the connection
  // the child shares with its parent, ending the parent's calls. So it
  // cancels nothing; the parent's operation runs on and answers there.
  if (is_cancelled && in_runtime_process()) {
    // Set here, not only through the task: a worker busy with the body's
    // evaluation sees nothing else, and the task's cancellation waits for
    // its strand, which may not run until such evaluations end.
    if (cancellation->stop) cancellation->stop->store(true, std::memory_order_relaxed);
    // Only queues the cancellation on the task's strand: what it ends (a
    // gRPC call's cancel, a wait) runs there, on a runtime worker, never
    // attached to the interpreter.
    if (cancellation->task) cancellation->task->cancel();
  }
  Py_RETURN_NONE;
}

PyMethodDef on_future_done_def = {"_tolvek_cancel_work", on_future_done, METH_O, nullptr};

// ---- the completion, run on the loop's thread

// 1 when `future` is cancelled, 0 when not, -1 with an exception set.
int is_cancelled(PyObject* future) {
  PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  if (cancelled == nullptr) return -1;
  int r = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  return r;
}

// Sets the result or the exception; on the loop's thread. 0, or -1 with an
// exception set.
int settle(PyObject* future, bool ok, PyObject* outcome) {
  PyObject* r = PyObject_CallMethod(future, ok ? "set_result" : "set_exception", "(O)", outcome);
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

// Calls the finish; attached. Its result (`ok`) or the exception it raised,
// a new reference either way.
PyObject* run_finish(const Finish& finish, bool& ok) {
  PyObject* result = finish ? finish() : (PyErr_SetString(PyExc_SystemError, "missing outcome"), nullptr);
  ok = result != nullptr;
  if (ok) return result;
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
  return value;
}

// ---- delivery: a finished operation reaches its future
//
// The one path: the task's end queues the Outcome on its loop's channel,
// which wakes the loop's thread; there `deliver` calls the Finish and
// settles the future. How the loop's thread is woken depends on the loop:
// through the channel's eventfd (below) when the loop watches it, else by
// the relay thread, which schedules the delivery on the loop with
// `call_soon_threadsafe` (further below).

// One finished operation: its frame, its Finish (empty when the body was
// dropped by the future's cancellation) and its body, whose native data
// goes with the Finish.
struct Outcome {
  std::unique_ptr<Frame> frame;
  Finish finish;
  AsyncBody body;
};

// Settles the outcome's future unless it was cancelled meanwhile (then its
// Finish is never called) or the interpreter is going away, and releases
// the frame's references; on the loop's thread, attached.
void deliver(Outcome& o) {
  Frame& frame = *o.frame;
  if (!shutting_down()) {
    const int cancelled = is_cancelled(frame.future);
    if (cancelled < 0) PyErr_WriteUnraisable(frame.future);
    if (cancelled == 0) {
      bool ok = false;
      PyObject* outcome = run_finish(o.finish, ok);
      frame.forget_done_callback();
      if (settle(frame.future, ok, outcome) < 0) PyErr_WriteUnraisable(frame.future);
      Py_DECREF(outcome);
    }
  }
  frame.release();
  o.frame.reset();
}

// The thread that releases the native data of outcomes whose frames are
// gone: it may hold the last reference to a peer, whose release waits for
// the connection to end, which must hold up neither the loop nor a worker.
// After a batch it lingers, so a steady stream of answers wakes it once per
// period rather than once per answer (a wake-up call per answer costs a
// lone call about a fifth of its time); the data is released at most that
// late. Never joined, like the global runtime; started attached.
class Releaser {
 public:
  static Releaser& get() {
    static Releaser* releaser = new Releaser();  // never destroyed
    return *releaser;
  }

  // Takes the outcomes; any thread. Never throws but on memory exhaustion.
  void push_all(std::vector<Outcome>& done) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      for (Outcome& o : done) queue_.push_back(std::move(o));
      wake = asleep_;
      asleep_ = false;
    }
    done.clear();
    if (wake) cv_.notify_one();
  }

 private:
  static constexpr std::chrono::milliseconds kLinger{2};

  Releaser() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) cv_.wait_for(lock, kLinger);  // pushes meanwhile wake nobody
      if (queue_.empty()) {
        asleep_ = true;
        cv_.wait(lock, [this] { return !queue_.empty(); });
      }
      std::vector<Outcome> batch = std::move(queue_);
      queue_.clear();
      lock.unlock();
      batch.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Outcome> queue_;
  bool asleep_ = false;  // waiting with no time limit: a push must wake it
};

// Releases the native data of outcomes whose frames are gone, off the loop.
void release_native(std::vector<Outcome>& done) {
  if (!done.empty()) Releaser::get().push_all(done);
}

// Drops an outcome that is not delivered: its frame's references here
// (attached), its native data as above.
void drop(Outcome o) {
  if (o.frame) {
    o.frame->release();
    o.frame.reset();
  }
  std::vector<Outcome> done;
  done.push_back(std::move(o));
  release_native(done);
}

// ---- the relay thread: for loops no channel wakes

constexpr const char* kScheduledCapsule = "tolvek.scheduled";

// Called on the loop's thread by the loop, in the caller's copied context:
// delivers the outcome the relay scheduled.
PyObject* deliver_scheduled(PyObject* capsule, PyObject*) {
  auto* o = static_cast<Outcome*>(PyCapsule_GetPointer(capsule, kScheduledCapsule));
  if (o == nullptr) return nullptr;
  if (o->frame) deliver(*o);
  Py_RETURN_NONE;
}

PyMethodDef deliver_scheduled_def = {"_tolvek_deliver_one", deliver_scheduled, METH_NOARGS, nullptr};

// Released with the scheduled callback, attached: after it ran, or with a
// loop that closed before running it.
void destroy_scheduled(PyObject* capsule) {
  auto* o = static_cast<Outcome*>(PyCapsule_GetPointer(capsule, kScheduledCapsule));
  if (o == nullptr) return;
  // In a forked child: abandoned with the child's memory (see below).
  if (!in_runtime_process()) return;
  drop(std::move(*o));
  delete o;
}

// Hands one outcome to its loop with call_soon_threadsafe; attached. A loop
// that refuses (it has closed) raises its own error, reported as
// unraisable, and the outcome is dropped there.
void schedule(Outcome o) {
  // The interpreter going away (the hook ran while this thread waited for
  // the interpreter lock): the loop may be closed already and nobody can
  // receive the outcome.
  if (shutting_down()) return drop(std::move(o));
  // A cancelled future takes nothing more: nothing is scheduled on its loop,
  // which may have closed.
  const int cancelled = is_cancelled(o.frame->future);
  if (cancelled < 0) PyErr_WriteUnraisable(o.frame->future);
  if (cancelled != 0) return drop(std::move(o));
  PyObject* loop = o.frame->loop;
  PyObject* future = o.frame->future;
  Py_INCREF(loop);
  Py_INCREF(future);
  Frame* frame = o.frame.get();
  auto* held = new Outcome(std::move(o));
  PyObject* capsule = PyCapsule_New(held, kScheduledCapsule, destroy_scheduled);
  if (capsule == nullptr) {
    drop(std::move(*held));
    delete held;
  }
  PyObject* callback = capsule == nullptr ? nullptr : PyCFunction_New(&deliver_scheduled_def, capsule);
  Py_XDECREF(capsule);  // the callback holds it now, or it is gone
  PyObject* method = callback == nullptr ? nullptr : PyObject_GetAttrString(loop, "call_soon_threadsafe");
  PyObject* args = method == nullptr ? nullptr : PyTuple_Pack(1, callback);
  PyObject* kwargs = args == nullptr ? nullptr : Py_BuildValue("{sO}", "context", frame->context);
  PyObject* r = kwargs == nullptr ? nullptr : PyObject_Call(method, args, kwargs);
  if (r == nullptr) PyErr_WriteUnraisable(future);
  Py_XDECREF(r);
  Py_XDECREF(kwargs);
  Py_XDECREF(args);
  Py_XDECREF(method);
  Py_XDECREF(callback);  // a refused callback releases the outcome here
  Py_DECREF(future);
  Py_DECREF(loop);
}

// The thread that serves loops no channel wakes: a loop that cannot watch
// a file descriptor (a proactor loop), or one whose channel closed with it.
// It takes its queue in batches, attaches once per batch and schedules
// each outcome's delivery on its loop; the Finish is called there, as for
// every other outcome. The interpreter lock is handed back between outcomes
// once held for 5 ms (the interpreter's own switch interval).
//
// Lives for the rest of the process once started (like the global runtime):
// never joined, so exiting never waits for it. Started attached, before the
// first outcome can be queued for it. Its thread state is made at its first
// attach and kept.
class Relay {
 public:
  static Relay& get() {
    static Relay* relay = new Relay();  // never destroyed
    return *relay;
  }

  // Queues outcomes; any thread. Never throws but on memory exhaustion.
  void push_all(std::vector<Outcome>& outcomes) {
    if (outcomes.empty()) return;
    {
      std::lock_guard lock(mu_);
      for (Outcome& o : outcomes) queue_.push_back(std::move(o));
    }
    outcomes.clear();
    cv_.notify_one();
  }
  void push(Outcome outcome) {
    std::vector<Outcome> one;
    one.push_back(std::move(outcome));
    push_all(one);
  }

 private:
  static constexpr std::size_t kBatch = 64;
  static constexpr std::chrono::milliseconds kHoldAtMost{5};

  Relay() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<Outcome> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        while (!queue_.empty() && batch.size() < kBatch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      // The interpreter going away: the frames' references are leaked.
      if (begin_attach()) {
        attach();
        auto since = std::chrono::steady_clock::now();
        for (Outcome& o : batch) {
          if (std::chrono::steady_clock::now() - since > kHoldAtMost) {
            detach();
            attach();
            since = std::chrono::steady_clock::now();
          }
          schedule(std::move(o));
        }
        detach();
        end_attach();
      }
      batch.clear();
    }
  }

  void attach() {
    if (saved_ == nullptr) {
      (void)PyGILState_Ensure();  // the thread's own state, attached, kept
      return;
    }
    PyEval_RestoreThread(saved_);
  }
  void detach() { saved_ = PyEval_SaveThread(); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Outcome> queue_;
  PyThreadState* saved_ = nullptr;  // the relay thread's only
};

// ---- the loop's own channel

// A loop's line to the workers: an eventfd the loop watches (add_reader)
// and the queue of outcomes for futures of that loop. A worker queues an
// outcome and writes the eventfd, touching nothing of Python; the loop's
// thread, woken, delivers them itself. So an answer crosses one thread
// (worker to loop), and nobody else takes the interpreter lock for it.
//
// Shared by the loop's reader callback (through a capsule) and by the tasks
// under way. When the loop closes, its selector drops the reader callback:
// the channel is closed then, and outcomes queued or arriving later go to
// the relay thread, which hands them to the closed loop (failing there with
// the loop's own error) and releases them.
class LoopChannel {
 public:
  LoopChannel(int fd, const PyObject* loop) : fd_(fd), loop_(loop) {}
  LoopChannel(const LoopChannel&) = delete;
  LoopChannel& operator=(const LoopChannel&) = delete;
  ~LoopChannel() { ::close(fd_); }

  int fd() const { return fd_; }
  const PyObject* loop() const { return loop_; }

  // Queues an outcome and wakes the loop; any thread, never attached.
  void push(Outcome outcome) {
    bool closed;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
      if (!closed) {
        queue_.push_back(std::move(outcome));
        wake = !signalled_;
        signalled_ = true;
      }
    }
    if (closed) {  // the loop is gone: the relay thread takes it
      Relay::get().push(std::move(outcome));
    } else if (wake) {
      signal();
    }
  }

  // Takes up to `most` queued outcomes; on the loop's thread. The eventfd
  // stays signalled while outcomes remain.
  void take(std::vector<Outcome>& out, std::size_t most) {
    std::uint64_t count = 0;
    (void)::read(fd_, &count, sizeof count);
    std::lock_guard lock(mu_);
    while (!queue_.empty() && out.size() < most) {
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    signalled_ = !queue_.empty();
    if (signalled_) signal();
  }

  // Puts outcomes not handled yet back in front; on the loop's thread.
  void put_back(std::vector<Outcome>& rest, std::size_t from) {
    std::lock_guard lock(mu_);
    for (std::size_t i = rest.size(); i > from; --i) queue_.push_front(std::move(rest[i - 1]));
    rest.resize(from);
    if (!signalled_) signal();
    signalled_ = true;
  }

  // The loop is closing: later outcomes go to the relay thread; the queued
  // ones are returned for it.
  void close(std::vector<Outcome>& out) {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Outcome& o : queue_) out.push_back(std::move(o));
    queue_.clear();
  }

 private:
  void signal() {
    const std::uint64_t one = 1;
    (void)::write(fd_, &one, sizeof one);
  }

  const int fd_;
  const PyObject* const loop_;  // its identity only, never dereferenced
  std::mutex mu_;
  std::deque<Outcome> queue_;
  bool signalled_ = false;  // a write is pending that the loop has not read
  bool closed_ = false;
};

constexpr const char* kChannelCapsule = "tolvek.loop_channel";

// An open channel, with a weak reference to its loop where the loop takes
// one: an entry is used only for the very loop it was made for, never for
// a later loop that got the same address.
struct ChannelEntry {
  std::weak_ptr<LoopChannel> channel;
  PyObject* loop_ref = nullptr;  // strong reference to the weak reference
};
using ChannelMap = std::unordered_map<const PyObject*, ChannelEntry>;

// The open channels by loop; touched only attached (the interpreter lock
// guards it). An entry goes when its loop closes.
ChannelMap& channels() {
  static auto* map = new ChannelMap();
  return *map;
}

// Drops an entry; attached.
void forget_channel(ChannelMap::iterator it) {
  Py_XDECREF(it->second.loop_ref);
  channels().erase(it);
}

// Released with the loop's reader callback, attached: when the loop closes
// (its selector drops the callback) or at the interpreter's end.
void destroy_channel(PyObject* capsule) {
  auto* held = static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(capsule, kChannelCapsule));
  if (held == nullptr) return;
  // In a forked child a worker of the parent may have held the channel's
  // lock at the fork: the channel is abandoned with the child's memory.
  if (!in_runtime_process()) return;
  auto it = channels().find((*held)->loop());
  if (it != channels().end() && it->second.channel.lock() == *held) forget_channel(it);
  Relay& relay = Relay::get();  // before the channel can send it anything
  std::vector<Outcome> queued;
  (*held)->close(queued);
  relay.push_all(queued);
  delete held;
}

// The reader callback: delivers the queued outcomes on the loop's thread,
// a bounded batch at a time, then sends their native data to be released.
PyObject* drain_channel(PyObject* capsule, PyObject*) {
  auto* held = static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(capsule, kChannelCapsule));
  if (held == nullptr) return nullptr;
  if (!in_runtime_process()) Py_RETURN_NONE;  // a forked child's copy
  LoopChannel& channel = **held;
  constexpr std::size_t kBatch = 64;
  // The interpreter's own switch interval: other callbacks of the loop run
  // between longer runs of large results.
  constexpr std::chrono::milliseconds kHoldAtMost{5};
  std::vector<Outcome> batch;
  channel.take(batch, kBatch);
  const auto since = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0 && std::chrono::steady_clock::now() - since > kHoldAtMost) {
      channel.put_back(batch, i);
      break;
    }
    deliver(batch[i]);
  }
  release_native(batch);
  Py_RETURN_NONE;
}

PyMethodDef drain_channel_def = {"_tolvek_deliver", drain_channel, METH_NOARGS, nullptr};

// `module` imported once and kept for the life of the process (the import
// machinery costs more than the call it serves); attached.
bool imported(PyObject*& module, const char* name) {
  if (module == nullptr) module = PyImport_ImportModule(name);
  return module != nullptr;
}

// Starts a new channel for `loop`: an eventfd watched with add_reader, the
// callback registered in an empty context. Null, with no exception set,
// when the loop cannot watch it (its outcomes then go through the relay
// thread); attached.
std::shared_ptr<LoopChannel> start_loop_channel(PyObject* loop) {
  static PyObject* contextvars = nullptr;
  if (!imported(contextvars, "contextvars")) {
    PyErr_Clear();
    return nullptr;
  }
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto channel = std::make_shared<LoopChannel>(fd, loop);
  PyObject* capsule =
      PyCapsule_New(new std::shared_ptr<LoopChannel>(channel), kChannelCapsule, destroy_channel);
  PyObject* callback = capsule == nullptr ? nullptr : PyCFunction_New(&drain_channel_def, capsule);
  Py_XDECREF(capsule);
  PyObject* add_reader = callback == nullptr ? nullptr : PyObject_GetAttrString(loop, "add_reader");
  PyObject* empty = add_reader == nullptr ? nullptr : PyObject_CallMethod(contextvars, "Context", nullptr);
  PyObject* r =
      empty == nullptr ? nullptr : PyObject_CallMethod(empty, "run", "(OiO)", add_reader, fd, callback);
  Py_XDECREF(empty);
  Py_XDECREF(add_reader);
  Py_XDECREF(callback);  // the loop holds it now, or it is gone with the capsule
  if (r == nullptr) {
    PyErr_Clear();  // no add_reader (a proactor loop): the relay thread serves it
    return nullptr;
  }
  Py_DECREF(r);
  PyObject* loop_ref = PyWeakref_NewRef(loop, nullptr);
  if (loop_ref == nullptr) PyErr_Clear();  // a loop without weak references: known by address
  auto old = channels().find(loop);
  if (old != channels().end()) forget_channel(old);
  channels().emplace(loop, ChannelEntry{channel, loop_ref});
  return channel;
}

// The channel of `loop`, started on first use; null for a loop that cannot
// watch it. Attached.
std::shared_ptr<LoopChannel> loop_channel(PyObject* loop) {
  auto it = channels().find(loop);
  if (it != channels().end()) {
    const ChannelEntry& entry = it->second;
    const bool same_loop = entry.loop_ref == nullptr || PyWeakref_GetObject(entry.loop_ref) == loop;
    if (auto channel = entry.channel.lock(); channel && same_loop) return channel;
  }
  return start_loop_channel(loop);
}

// What a task holds until it hands its outcome over: the frame, the loop's
// channel (null: the relay thread serves the loop) and the body.
struct Handoff {
  std::unique_ptr<Frame> frame;
  std::shared_ptr<LoopChannel> channel;
  AsyncBody body;
  Handoff(std::unique_ptr<Frame> f, std::shared_ptr<LoopChannel> c, AsyncBody b)
      : frame(std::move(f)), channel(std::move(c)), body(std::move(b)) {}
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;
  // A body dropped at its suspension point by the future's cancellation
  // never reaches `hand_over`; its frame still goes to the loop, to be
  // released there.
  ~Handoff() {
    if (frame) hand_over({});
  }

  // Queues the outcome for the loop; any thread, never attached.
  void hand_over(Finish finish) {
    Outcome outcome{std::move(frame), std::move(finish), std::move(body)};
    if (channel) {
      channel->push(std::move(outcome));
    } else {
      Relay::get().push(std::move(outcome));
    }
  }
};

Finish internal_error(std::string message) {
  // A broken invariant: reported to the caller, never into the loop.
  return [message = std::move(message)]() -> PyObject* {
    PyErr_Format(PyExc_SystemError, "internal error: %s", message.c_str());
    return nullptr;
  };
}

asio::awaitable<void> run_task(std::unique_ptr<Handoff> handoff) {
  Finish finish;
  std::optional<std::string> aborted;  // what an aborted wait said
  try {
    asio::awaitable<Finish> body = handoff->body();
    finish = co_await std::move(body);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      aborted = e.what();
    } else {
      finish = internal_error(e.what());
    }
  } catch (const std::exception& e) {
    finish = internal_error(e.what());
  }
  if (aborted) {
    // A wait dropped by the future's cancellation leaves no outcome.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) finish = internal_error(std::move(*aborted));
  }
  handoff->hand_over(std::move(finish));
}

PyObject* on_exit(PyObject*, PyObject*) {
  {
    std::lock_guard lock(attach_mu);
    python_gone = true;
  }
  // In a forked child the relay thread is gone; nothing can finish.
  if (in_forked_child()) Py_RETURN_NONE;
  // Let a delivery that is attaching get the interpreter lock and finish.
  PyThreadState* state = PyEval_SaveThread();
  {
    std::unique_lock lock(attach_mu);
    attach_cv.wait_for(lock, kShutdownWait, [] { return attached == 0; });
  }
  PyEval_RestoreThread(state);
  Py_RETURN_NONE;
}

PyMethodDef on_exit_def = {"_tolvek_at_exit", on_exit, METH_NOARGS, nullptr};

}  // namespace

Finish finish_none() {
  return [] { Py_RETURN_NONE; };
}

bool interpreter_shutting_down() { return shutting_down(); }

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

PyObject* make_awaitable(AsyncBody body, std::shared_ptr<std::atomic<bool>> stop) {
  if (shutting_down()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "tolvek cannot start operations while the interpreter is shutting down");
    return nullptr;
  }
  if (in_forked_child()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "tolvek cannot run operations in a forked child process; use the multiprocessing "
                    "'spawn' start method");
    return nullptr;
  }
  if (runtime_epoch.load() == kNoRuntime) runtime_epoch.store(fork_epoch());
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
    // The caller's context, copied at the call: the outcome is scheduled in
    // it when the relay thread hands it to the loop.
    static PyObject* contextvars = nullptr;
    if (!imported(contextvars, "contextvars")) return nullptr;
    frame->context = PyObject_CallMethod(contextvars, "copy_context", nullptr);
    if (frame->context == nullptr) return nullptr;
  }
  std::shared_ptr<LoopChannel> channel = loop_channel(frame->loop);
  // Started attached, before any outcome can be queued for them.
  (void)Releaser::get();
  if (channel == nullptr) (void)Relay::get();
  Cancellation* cancellation = nullptr;
  frame->future = PyObject_CallMethod(frame->loop, "create_future", nullptr);
  if (frame->future == nullptr) return nullptr;
  {
    auto owned = std::make_unique<Cancellation>(Cancellation{std::nullopt, std::move(stop)});
    cancellation = owned.get();
    PyObject* capsule = PyCapsule_New(owned.get(), "tolvek.cancel", destroy_cancellation);
    if (capsule == nullptr) return nullptr;
    owned.release();  // the capsule's now
    PyObject* callback = PyCFunction_New(&on_future_done_def, capsule);
    Py_DECREF(capsule);
    if (callback == nullptr) return nullptr;
    frame->on_done = callback;
    PyObject* r = PyObject_CallMethod(frame->future, "add_done_callback", "(O)", callback);
    if (r == nullptr) return nullptr;
    Py_DECREF(r);
  }
  PyObject* future = frame->future;
  Py_INCREF(future);
  // Spawning only queues the task, nothing here waits.
  auto handoff = std::make_unique<Handoff>(std::move(frame), std::move(channel), std::move(body));
  cancellation->task = tolvek_runtime::spawn_async(run_task(std::move(handoff)));
  return future;
}

}  // namespace tolvek_python
