#include "runtime/async_semaphore.h"

#include <list>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvek_runtime {
namespace detail {

using AsyncAcquire = AsyncWaiter<tolvek_core::Result<SemaphorePermit, RuntimeError>>;

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  // A queued coroutine's acquire, owned by the queue and deleted by whoever
  // takes it out: the grant or close that wins its claim, or its
  // cancellation.
  struct Waiter {
    std::size_t need;
    std::shared_ptr<AsyncAcquire> async;
  };

  // Coroutines to resume once mu is released, with their outcomes.
  using Ready = std::vector<
      std::pair<std::shared_ptr<AsyncAcquire>, tolvek_core::Result<SemaphorePermit, RuntimeError>>>;

  // Queued coroutines end with kClosed rather than being dropped unresumed.
  ~SemaphoreState() {
    for (Waiter* w : queue) {
      if (w->async->claim()) w->async->resume(tolvek_core::Err{RuntimeError::kClosed});
      delete w;
    }
  }

  // Hands free permits to the head of the queue while they suffice. Requires mu.
  void grant_locked(Ready& ready) {
    while (!queue.empty() && queue.front()->need <= available) {
      Waiter* w = queue.front();
      // A head being cancelled keeps its place until its cancellation
      // takes it out and grants again.
      if (!w->async->claim()) break;
      available -= w->need;
      queue.pop_front();
      ready.emplace_back(std::move(w->async), SemaphorePermit(shared_from_this(), w->need));
      delete w;
    }
  }

  void give_back(std::size_t n) {
    Ready ready;
    {
      std::lock_guard lock(mu);
      available += n;
      grant_locked(ready);
    }
    resume(ready);
  }

  static void resume(Ready& ready) {
    for (auto& [w, outcome] : ready) w->resume(std::move(outcome));
  }

  mutable std::mutex mu;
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

void Semaphore::start_async_acquire(std::shared_ptr<detail::AsyncAcquire> waiter, std::size_t n) {
  auto& s = *state_;
  std::optional<tolvek_core::Result<SemaphorePermit, RuntimeError>> now;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) {
      now.emplace(tolvek_core::Err{RuntimeError::kClosed});
    } else if (s.queue.empty() && s.available >= n) {
      s.available -= n;
      now.emplace(SemaphorePermit(state_, n));
    } else {
      auto* entry = new detail::SemaphoreState::Waiter{n, waiter};
      auto pos = s.queue.insert(s.queue.end(), entry);
      std::weak_ptr<detail::SemaphoreState> weak = state_;
      // Runs only if the cancellation won the claim, so the entry is still
      // queued (nobody else takes out an entry whose claim they lost).
      waiter->on_cancel = [weak, pos, entry] {
        auto st = weak.lock();
        if (!st) return;  // the queue, and the entry with it, is gone
        detail::SemaphoreState::Ready ready;
        {
          std::lock_guard lock(st->mu);
          bool was_head = pos == st->queue.begin();
          st->queue.erase(pos);
          delete entry;
          if (was_head) st->grant_locked(ready);
        }
        detail::SemaphoreState::resume(ready);
      };
      return;
    }
  }
  if (waiter->claim()) waiter->resume(std::move(*now));
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(state_->mu);
  if (state_->closed || !state_->queue.empty() || state_->available < n) return std::nullopt;
  state_->available -= n;
  return SemaphorePermit(state_, n);
}

void Semaphore::add_permits(std::size_t n) { state_->give_back(n); }

void Semaphore::close() {
  detail::SemaphoreState::Ready ready;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    for (auto it = state_->queue.begin(); it != state_->queue.end();) {
      detail::SemaphoreState::Waiter* w = *it;
      if (w->async->claim()) {
        ready.emplace_back(std::move(w->async), tolvek_core::Err{RuntimeError::kClosed});
        delete w;
        it = state_->queue.erase(it);
      } else {
        ++it;
      }
    }
  }
  detail::SemaphoreState::resume(ready);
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
