#include "runtime/async_runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>

namespace tolvek_runtime {

namespace {

thread_local AsyncRuntime* t_current = nullptr;

std::size_t worker_count(const AsyncRuntimeOptions& o) {
  std::size_t n = o.worker_threads != 0 ? o.worker_threads : std::thread::hardware_concurrency();
  return std::max<std::size_t>(n, 2);
}

// The global runtime of this process. A forked child forgets its parent's
// (whose threads did not survive the fork) and makes its own on first use.
std::atomic<AsyncRuntime*> g_global{nullptr};
// The parent's runtime, in a forked child: kept reachable, as it is
// deliberately never freed (leak checkers then do not report it).
AsyncRuntime* g_abandoned = nullptr;
// Serialises the creation of the global runtime.
std::mutex g_create_mu;

void forget_global_in_child() {
  if (AsyncRuntime* parent = g_global.exchange(nullptr, std::memory_order_relaxed)) g_abandoned = parent;
  // Another thread of the parent may have held it at the fork; that thread
  // does not exist here, so the child starts with a fresh, unlocked mutex.
  new (&g_create_mu) std::mutex;
}

// Registered while the library loads, before any runtime can exist.
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, forget_global_in_child);

}  // namespace

AsyncRuntime::AsyncRuntime(AsyncRuntimeOptions options) : AsyncRuntime(options, GlobalTag{}) {
  tasks_.emplace();
}

AsyncRuntime::AsyncRuntime(AsyncRuntimeOptions options, GlobalTag)
    : io_(static_cast<int>(worker_count(options))),
      keep_running_(io_.get_executor()),
      blocking_threads_(std::max<std::size_t>(options.blocking_threads, 1)),
      blocking_(blocking_threads_) {
  const std::size_t n = worker_count(options);
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      t_current = this;
      io_.run();
    });
  }
}

AsyncRuntime::~AsyncRuntime() {
  if (tasks_) {
    tasks_->cancel();
    std::unique_lock lock(mu_);
    all_ended_.wait(lock, [&] { return live_ == 0; });
  }
  keep_running_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  blocking_.join();
}

AsyncRuntime& AsyncRuntime::global() {
  AsyncRuntime* current = g_global.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  std::lock_guard lock(g_create_mu);
  current = g_global.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  // Leaked on purpose: tasks may still run while the process exits, and
  // joining them from a static destructor could hang the exit.
  current = new AsyncRuntime(AsyncRuntimeOptions{}, GlobalTag{});
  g_global.store(current, std::memory_order_release);
  return *current;
}

AsyncRuntime* AsyncRuntime::current() { return t_current; }

void detail::refuse_blocking_on_worker() {
  if (t_current != nullptr) throw std::logic_error("blocking wait on a worker of the asynchronous runtime");
}

std::size_t AsyncRuntime::live_tasks() const {
  std::lock_guard lock(mu_);
  return live_;
}

void AsyncRuntime::task_started() {
  std::lock_guard lock(mu_);
  ++live_;
}

void AsyncRuntime::task_ended() {
  {
    std::lock_guard lock(mu_);
    --live_;
  }
  all_ended_.notify_all();
}

}  // namespace tolvek_runtime
