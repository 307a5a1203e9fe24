#include "python/awaitable.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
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

using tolvek_runtime::CancelSource;
using tolvek_runtime::CancelToken;

// Set by the atexit hook: from then on the delivery thread leaves Python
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
struct Cancellation {
  CancelSource source;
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
  CancelSource* source = &cancellation->source;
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
    // Set here, not with the token: a worker busy with the body's
    // evaluation sees nothing else, and the job posted below waits for a
    // free worker, which may not come until such evaluations end.
    if (cancellation->stop) cancellation->stop->store(true, std::memory_order_relaxed);
    // The cancellation's callbacks (a gRPC call's cancel, the task's) take
    // native locks, so they never run attached; they run on a runtime
    // worker. Releasing the interpreter here instead would hand it to the
    // delivery thread for a whole batch on every cancelled future, and
    // cancelling thousands of futures at once would take seconds.
    bool posted = false;
    try {
      asio::post(tolvek_runtime::AsyncRuntime::global().executor(), [source = *source] { source.cancel(); });
      posted = true;
    } catch (const std::exception&) {
      // Out of memory: cancelled here instead.
    }
    if (!posted) {
      Py_BEGIN_ALLOW_THREADS source->cancel();
      Py_END_ALLOW_THREADS
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef on_future_done_def = {"_tolvek_cancel_work", on_future_done, METH_O, nullptr};

// ---- the completion, run on the loop's thread

// complete(future, ok, outcome): sets the result or the exception unless
// the future was cancelled meanwhile.
// 1 when `future` is cancelled, 0 when not, -1 with an exception set.
int is_cancelled(PyObject* future) {
  PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  if (cancelled == nullptr) return -1;
  int r = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  return r;
}

// Sets the result or the exception unless the future was cancelled
// meanwhile; on the loop's thread. 0, or -1 with an exception set.
int settle(PyObject* future, bool ok, PyObject* outcome) {
  int cancelled = is_cancelled(future);
  if (cancelled != 0) return cancelled < 0 ? -1 : 0;
  PyObject* r = PyObject_CallMethod(future, ok ? "set_result" : "set_exception", "(O)", outcome);
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

PyObject* complete(PyObject*, PyObject* args) {
  PyObject* future = nullptr;
  PyObject* ok = nullptr;
  PyObject* outcome = nullptr;
  if (!PyArg_ParseTuple(args, "OOO", &future, &ok, &outcome)) return nullptr;
  if (settle(future, ok == Py_True, outcome) < 0) return nullptr;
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

// Calls the finish and delivers its outcome; attached.
void finish_and_deliver(Frame& frame, const Finish& finish) {
  bool ok = false;
  PyObject* outcome = run_finish(finish, ok);
  deliver(frame, ok, outcome);
  frame.release();
}

// ---- the delivery thread

// One queued outcome, with the native data to release off the runtime's
// workers once it is delivered. An outcome already delivered on its loop's
// thread comes to the delivery thread without a frame, to be released.
struct Outcome {
  std::unique_ptr<Frame> frame;
  Finish finish;
  AsyncBody body;  // released with the finish
};

// The frame's one thread that attaches to the interpreter. It takes the
// queue in batches: one attach per batch, then each outcome's Finish and
// delivery, then one detach; the batch's native data is released after the
// detach. A batch is bounded, and the interpreter lock is handed back
// between outcomes once held for 5 ms, so the loop's thread is never kept
// waiting long by a batch of large results.
//
// Lives for the rest of the process once started (like the global runtime):
// never joined, so exiting never waits for it. Its thread state is made at
// its first attach and kept, since making and deleting one per batch maps
// and unmaps a frame stack each time.
class Deliverer {
 public:
  static Deliverer& get() {
    static Deliverer* deliverer = new Deliverer();  // never destroyed
    return *deliverer;
  }

  // Queues an outcome; any thread. Never throws but on memory exhaustion.
  void push(Outcome outcome) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(outcome));
      waiting_.store(true, std::memory_order_release);
      wake = idle_;
      idle_ = false;
    }
    if (wake) cv_.notify_one();
  }

  // Queues outcomes; any thread. Never throws but on memory exhaustion.
  // Outcomes delivered already, only to be released, wake no thread that
  // lingers: it takes them within kLinger.
  void push_all(std::vector<Outcome>& outcomes) {
    if (outcomes.empty()) return;
    bool release_only = true;
    for (const Outcome& o : outcomes) release_only = release_only && o.frame == nullptr;
    bool wake;
    {
      std::lock_guard lock(mu_);
      for (Outcome& o : outcomes) queue_.push_back(std::move(o));
      waiting_.store(true, std::memory_order_release);
      wake = idle_ && !(release_only && lingering_);
      if (wake) idle_ = false;
    }
    outcomes.clear();
    if (wake) cv_.notify_one();
  }

  // A task has just started; called on the calling thread. A delivery
  // thread that sleeps is woken now and watches the queue for a while, so
  // its wake-up overlaps the task's run instead of following it: a short
  // operation's outcome is taken at once, without a second wake-up.
  void expect() {
    if (!asleep_.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard lock(mu_);
      if (!idle_) return;
      idle_ = false;
      watch_ = true;
    }
    cv_.notify_one();
  }

 private:
  static constexpr std::size_t kBatch = 64;
  // The interpreter's own switch interval.
  static constexpr std::chrono::milliseconds kHoldAtMost{5};
  // How long a woken delivery thread watches the queue for the outcome of
  // a task that just started: about a short local operation's run.
  static constexpr std::chrono::microseconds kWatch{200};
  // After a batch the thread sleeps at most this long before it looks at
  // the queue again, so a steady stream of answers delivered on their loops
  // wakes it once per period instead of once per answer; the native data of
  // such an answer is released at most this late.
  static constexpr std::chrono::milliseconds kLinger{2};

  Deliverer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<Outcome> batch;
    bool linger = false;  // a batch was handled since the last long sleep
    for (;;) {
      {
        std::unique_lock lock(mu_);
        while (queue_.empty()) {
          if (watch_) {
            watch_ = false;
            lock.unlock();
            watch_queue();
            lock.lock();
            continue;
          }
          idle_ = true;
          asleep_.store(true, std::memory_order_relaxed);
          if (linger) {
            lingering_ = true;
            cv_.wait_for(lock, kLinger);
            lingering_ = false;
            linger = false;
          } else {
            cv_.wait(lock);
          }
          asleep_.store(false, std::memory_order_relaxed);
        }
        idle_ = false;
        while (!queue_.empty() && batch.size() < kBatch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        waiting_.store(!queue_.empty(), std::memory_order_relaxed);
      }
      deliver_batch(batch);
      batch.clear();  // detached: large results freed, peers closed, here
      linger = true;
    }
  }

  // Waits up to kWatch for an outcome without sleeping; the thread stays
  // marked awake, so a push meanwhile makes no wake-up call.
  void watch_queue() {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    while (!waiting_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }

  void deliver_batch(std::vector<Outcome>& batch) {
    bool any_frame = false;
    for (const Outcome& o : batch) any_frame = any_frame || o.frame != nullptr;
    if (!any_frame) return;  // delivered already: only released here
    // The interpreter going away: the frames' references are leaked.
    if (!begin_attach()) return;
    attach();
    auto since = std::chrono::steady_clock::now();
    for (Outcome& o : batch) {
      // Large results take long to convert: the loop's thread gets the
      // interpreter back between them.
      if (std::chrono::steady_clock::now() - since > kHoldAtMost) {
        detach();
        attach();
        since = std::chrono::steady_clock::now();
      }
      if (o.frame) finish_and_deliver(*o.frame, o.finish);
    }
    detach();
    end_attach();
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
  bool idle_ = false;                 // the thread waits for the queue
  bool watch_ = false;                // woken by `expect`: watch the queue
  bool lingering_ = false;            // `idle_` for at most kLinger
  std::atomic<bool> asleep_{false};   // `idle_`, readable without the lock
  std::atomic<bool> waiting_{false};  // the queue holds outcomes
  PyThreadState* saved_ = nullptr;    // the delivery thread's only
};

// ---- the loop's own channel

// A loop's line to the workers: an eventfd the loop watches (add_reader)
// and the queue of outcomes for futures of that loop. A worker queues an
// outcome and writes the eventfd, touching nothing of Python; the loop's
// thread, woken, calls the finishes and settles the futures itself. So a
// lone call's answer crosses one thread (worker to loop) instead of two
// (worker, delivery thread, loop), and nobody waits for the interpreter
// lock while the loop's thread wakes.
//
// Shared by the loop's reader callback (through a capsule) and by the tasks
// under way. When the loop closes, its selector drops the reader callback:
// the channel is closed then, and outcomes queued or arriving later go to the
// delivery thread, which hands them to the closed loop as before (failing
// there) and releases them.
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
    if (closed) {  // the loop is gone: the delivery thread takes it
      Deliverer::get().push(std::move(outcome));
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

  // The loop is closing: later outcomes go to the delivery thread; the
  // queued ones are returned for it.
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
  std::vector<Outcome> queued;
  (*held)->close(queued);
  Deliverer::get().push_all(queued);
  delete held;
}

// The reader callback: delivers the queued outcomes on the loop's thread.
// A cancelled future's outcome, or one arriving while the interpreter shuts
// down, goes to the delivery thread as before (releasing a result may close
// a peer, which must not hold up the loop). Native data is released there
// too, off the loop.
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
    Outcome& o = batch[i];
    if (shutting_down()) continue;
    const int cancelled = is_cancelled(o.frame->future);
    if (cancelled < 0) PyErr_WriteUnraisable(o.frame->future);
    if (cancelled != 0) continue;
    bool ok = false;
    PyObject* outcome = run_finish(o.finish, ok);
    o.frame->forget_done_callback();
    if (settle(o.frame->future, ok, outcome) < 0) PyErr_WriteUnraisable(o.frame->future);
    Py_DECREF(outcome);
    o.frame->release();
    o.frame.reset();
  }
  Deliverer::get().push_all(batch);
  Py_RETURN_NONE;
}

PyMethodDef drain_channel_def = {"_tolvek_deliver", drain_channel, METH_NOARGS, nullptr};

// `module` imported once and kept for the life of the process (the import
// machinery costs more than the call it serves); attached.
bool imported(PyObject*& module, const char* name) {
  if (module == nullptr) module = PyImport_ImportModule(name);
  return module != nullptr;
}

// Opens the loop's channel: an eventfd watched with add_reader, the
// callback registered in an empty context. Null, with no exception set,
// when the loop cannot watch it (outcomes then go through the delivery
// thread); attached.
std::shared_ptr<LoopChannel> open_channel(PyObject* loop) {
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
    PyErr_Clear();  // no add_reader (a proactor loop): the delivery thread serves it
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

// The channel of `loop`, opened on first use; attached.
std::shared_ptr<LoopChannel> channel_of(PyObject* loop) {
  auto it = channels().find(loop);
  if (it != channels().end()) {
    const ChannelEntry& entry = it->second;
    const bool same_loop = entry.loop_ref == nullptr || PyWeakref_GetObject(entry.loop_ref) == loop;
    if (auto channel = entry.channel.lock(); channel && same_loop) return channel;
  }
  return open_channel(loop);
}

// Hands the frame and the outcome to the loop's channel, or to the delivery
// thread, when the task ends, however it ends (a cancelled body is dropped
// at its suspension point and leaves no finish).
struct Handoff {
  std::unique_ptr<Frame> frame;
  std::shared_ptr<LoopChannel> channel;  // null: through the delivery thread
  Finish finish;
  AsyncBody body;
  Handoff(std::unique_ptr<Frame> f, std::shared_ptr<LoopChannel> c, AsyncBody b)
      : frame(std::move(f)), channel(std::move(c)), body(std::move(b)) {}
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;
  ~Handoff() {
    if (!frame) return;
    Outcome outcome{std::move(frame), std::move(finish), std::move(body)};
    if (channel) {
      channel->push(std::move(outcome));
    } else {
      Deliverer::get().push(std::move(outcome));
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

asio::awaitable<void> run_task(std::unique_ptr<Handoff> handoff, CancelToken cancel) {
  Finish finish;
  try {
    asio::awaitable<Finish> body = handoff->body(cancel);
    finish = co_await std::move(body);
  } catch (const std::system_error& e) {
    // A wait dropped by the future's cancellation leaves no outcome.
    if (!(e.code() == asio::error::operation_aborted && cancel.is_cancelled()))
      finish = internal_error(e.what());
  } catch (const std::exception& e) {
    finish = internal_error(e.what());
  }
  handoff->finish = std::move(finish);
}

PyObject* on_exit(PyObject*, PyObject*) {
  {
    std::lock_guard lock(attach_mu);
    python_gone = true;
  }
  // In a forked child the delivery thread is gone; nothing can finish.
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
    // The context the outcome is handed over in whenever it goes through
    // the delivery thread: always for a loop without a channel, and for a
    // loop whose channel closes before the outcome is taken.
    static PyObject* contextvars = nullptr;
    if (!imported(contextvars, "contextvars")) return nullptr;
    frame->context = PyObject_CallMethod(contextvars, "copy_context", nullptr);
    if (frame->context == nullptr) return nullptr;
  }
  std::shared_ptr<LoopChannel> channel = channel_of(frame->loop);
  CancelSource source;
  frame->future = PyObject_CallMethod(frame->loop, "create_future", nullptr);
  if (frame->future == nullptr) return nullptr;
  {
    auto cancellation = std::make_unique<Cancellation>(Cancellation{source, std::move(stop)});
    PyObject* capsule = PyCapsule_New(cancellation.get(), "tolvek.cancel", destroy_cancellation);
    if (capsule == nullptr) return nullptr;
    cancellation.release();  // the capsule's now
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
  // Started before the first task can hand it anything; spawning only
  // queues the task, nothing here waits.
  Deliverer& deliverer = Deliverer::get();
  const bool through_deliverer = channel == nullptr;
  auto handoff = std::make_unique<Handoff>(std::move(frame), std::move(channel), std::move(body));
  const CancelToken token = source.token();
  (void)tolvek_runtime::spawn_async(run_task(std::move(handoff), token), token);
  if (through_deliverer) deliverer.expect();
  return future;
}

}  // namespace tolvek_python
