// ThreadPool: an elastic pool of worker threads running queued jobs in FIFO
// order.
//
// A job runs on an idle worker if there is one, else on a new thread while
// fewer than `max_threads` exist, else it waits in the queue. A worker that
// stays idle for `idle_timeout` retires, so a burst of blocking work does not
// leave threads behind. Because jobs block (the library's tasks are blocking
// functions), the pool grows rather than letting one long job delay another.
//
// Ownership: the destructor waits until every queued job has run and every
// worker has exited. Thread-safety: all operations may be called concurrently,
// including from inside jobs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tolvek_runtime {

struct ThreadPoolOptions {
  std::size_t max_threads = 64;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(10);
};

class ThreadPool {
 public:
  explicit ThreadPool(ThreadPoolOptions options);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  // Queues `job`; it must not throw. Throws std::system_error only if no
  // worker exists and none can be started.
  void submit(std::function<void()> job);

  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  void start_worker();  // requires mu_
  void work();

  const ThreadPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable work_ready_;
  std::condition_variable all_exited_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;  // live workers
  std::size_t idle_ = 0;     // workers waiting for a job
  bool shutting_down_ = false;
};

}  // namespace tolvek_runtime
