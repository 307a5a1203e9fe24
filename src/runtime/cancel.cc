#include "runtime/cancel.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tolvek_runtime {
namespace detail {

// Shared state of one source and its tokens.
class CancelState {
 public:
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  void cancel() {
    std::unique_lock lock(mu_);
    if (cancelled_.load(std::memory_order_relaxed)) return;
    cancelled_.store(true, std::memory_order_release);
    runner_ = std::this_thread::get_id();
    // Callbacks run without the lock so that they may deregister themselves
    // or register others; each is taken out of the map before it runs.
    while (!callbacks_.empty()) {
      auto node = callbacks_.extract(callbacks_.begin());
      running_ = node.key();
      lock.unlock();
      node.mapped()();
      lock.lock();
      running_ = 0;
      done_.notify_all();
    }
  }

  // Returns the id of the registration, or 0 if `fn` already ran inline.
  std::uint64_t add(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!cancelled_.load(std::memory_order_relaxed)) {
        std::uint64_t id = next_id_++;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void remove(std::uint64_t id) {
    std::unique_lock lock(mu_);
    if (callbacks_.erase(id) > 0) return;
    // A callback deregistering itself (same thread) must not wait for itself.
    if (runner_ == std::this_thread::get_id()) return;
    done_.wait(lock, [&] { return running_ != id; });
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::condition_variable done_;
  std::map<std::uint64_t, std::function<void()>> callbacks_;  // in registration order
  std::uint64_t next_id_ = 1;
  std::uint64_t running_ = 0;  // id of the callback now running, 0 if none
  std::thread::id runner_;     // the thread that cancelled
};

}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (state_ && id_ != 0) state_->remove(id_);
  state_.reset();
  id_ = 0;
}

bool CancelToken::is_cancelled() const { return state_ && state_->cancelled(); }

CancelRegistration CancelToken::on_cancel(std::function<void()> fn) const {
  if (!state_) return {};
  std::uint64_t id = state_->add(std::move(fn));
  if (id == 0) return {};
  return CancelRegistration(state_, id);
}

CancelSource::CancelSource() : state_(std::make_shared<detail::CancelState>()) {}

void CancelSource::cancel() const { state_->cancel(); }

bool CancelSource::is_cancelled() const { return state_->cancelled(); }

}  // namespace tolvek_runtime
