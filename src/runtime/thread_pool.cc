#include "runtime/thread_pool.h"

#include <system_error>
#include <thread>

namespace tolvek_runtime {

namespace {

ThreadPoolOptions checked(ThreadPoolOptions o) {
  if (o.max_threads == 0) o.max_threads = 1;  // a pool without threads would never run its jobs
  return o;
}

}  // namespace

ThreadPool::ThreadPool(ThreadPoolOptions options) : options_(checked(options)) {}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mu_);
  shutting_down_ = true;
  work_ready_.notify_all();
  all_exited_.wait(lock, [&] { return threads_ == 0; });
}

void ThreadPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(job));
  // Every idle worker takes one queued job, so start a thread only when the
  // queue outgrows them.
  if (queue_.size() > idle_ && threads_ < options_.max_threads) {
    try {
      start_worker();
    } catch (const std::system_error&) {
      if (threads_ == 0) {
        queue_.pop_back();
        throw;
      }
      // Otherwise an existing worker will get to the job.
    }
  }
  work_ready_.notify_one();
}

void ThreadPool::start_worker() {
  // Detached: a retiring worker cannot be joined by anyone; the destructor
  // instead waits for the count of live workers to reach zero.
  std::thread([this] { work(); }).detach();
  ++threads_;
}

void ThreadPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty()) {
      if (shutting_down_) {
        if (--threads_ == 0) all_exited_.notify_all();
        return;  // touches nothing of the pool after the mutex is released
      }
      ++idle_;
      bool woken = work_ready_.wait_for(lock, options_.idle_timeout,
                                        [&] { return !queue_.empty() || shutting_down_; });
      --idle_;
      if (!woken) {
        if (--threads_ == 0) all_exited_.notify_all();
        return;
      }
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job captured before counting as idle
    lock.lock();
  }
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t ThreadPool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace tolvek_runtime
