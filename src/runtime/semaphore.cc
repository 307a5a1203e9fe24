#include "runtime/semaphore.h"

namespace tolvek_runtime {
namespace detail {

struct SemaphoreState {
  // A queued acquire; lives on the waiting thread's stack while queued.
  struct Waiter {
    std::size_t need;
    bool granted = false;
  };

  // Hands free permits to the head of the queue while they suffice. Requires mu.
  void grant_locked() {
    while (!queue.empty() && queue.front()->need <= available) {
      Waiter* w = queue.front();
      available -= w->need;
      w->granted = true;
      queue.pop_front();
    }
  }

  void give_back(std::size_t n) {
    {
      std::lock_guard lock(mu);
      available += n;
      grant_locked();
    }
    cond.notify_all();
  }

  mutable std::mutex mu;
  Condition cond;
  std::size_t available;
  bool closed = false;
  std::list<Waiter*> queue;  // in arrival order
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(other.count_) {
  other.count_ = 0;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = other.count_;
    other.count_ = 0;
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (state_ && count_ > 0) state_->give_back(count_);
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = permits;
}

tolvek_core::Result<SemaphorePermit, RuntimeError> Semaphore::acquire(const CancelToken& token,
                                                                      std::size_t n) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.closed) return tolvek_core::Err{RuntimeError::kClosed};
  if (s.queue.empty() && s.available >= n) {
    s.available -= n;
    return SemaphorePermit(state_, n);
  }
  detail::SemaphoreState::Waiter me{n};
  auto pos = s.queue.insert(s.queue.end(), &me);
  bool woken = s.cond.wait(lock, token, [&] { return me.granted || s.closed; });
  // A grant wins over a cancellation or close that happens at the same time.
  if (me.granted) return SemaphorePermit(state_, n);
  RuntimeError why = woken ? RuntimeError::kClosed : RuntimeError::kCancelled;
  bool was_head = pos == s.queue.begin();
  s.queue.erase(pos);
  if (was_head) {
    // Leaving the head of the queue may let the waiters behind proceed.
    s.grant_locked();
    lock.unlock();
    s.cond.notify_all();
  }
  return tolvek_core::Err{why};
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(state_->mu);
  if (state_->closed || !state_->queue.empty() || state_->available < n) return std::nullopt;
  state_->available -= n;
  return SemaphorePermit(state_, n);
}

void Semaphore::add_permits(std::size_t n) { state_->give_back(n); }

void Semaphore::close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->cond.notify_all();
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace tolvek_runtime
