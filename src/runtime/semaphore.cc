#include "runtime/semaphore.h"

#include <utility>
#include <vector>

namespace tolvek_runtime {
namespace detail {

using AsyncAcquire = AsyncWaiter<tolvek_core::Result<SemaphorePermit, RuntimeError>>;

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  // A queued acquire. A blocking one lives on the waiting thread's stack; a
  // coroutine's (`async` set) is owned by the queue and deleted by whoever
  // takes it out: the grant or close that wins its claim, or its
  // cancellation.
  struct Waiter {
    std::size_t need;
    bool granted = false;
    std::shared_ptr<AsyncAcquire> async;
  };

  // Coroutines to resume once mu is released, with their outcomes.
  using Ready = std::vector<
      std::pair<std::shared_ptr<AsyncAcquire>, tolvek_core::Result<SemaphorePermit, RuntimeError>>>;

  // Only queued coroutines can remain (a blocked thread holds the
  // Semaphore): they end with kClosed rather than being dropped unresumed.
  ~SemaphoreState() {
    for (Waiter* w : queue) {
      if (!w->async) continue;
      if (w->async->claim()) w->async->resume(tolvek_core::Err{RuntimeError::kClosed});
      delete w;
    }
  }

  // Hands free permits to the head of the queue while they suffice. Requires mu.
  void grant_locked(Ready& ready) {
    while (!queue.empty() && queue.front()->need <= available) {
      Waiter* w = queue.front();
      if (w->async) {
        // A head being cancelled keeps its place until its cancellation
        // takes it out and grants again.
        if (!w->async->claim()) break;
        available -= w->need;
        queue.pop_front();
        ready.emplace_back(std::move(w->async), SemaphorePermit(shared_from_this(), w->need));
        delete w;
        continue;
      }
      available -= w->need;
      w->granted = true;
      queue.pop_front();
    }
  }

  void give_back(std::size_t n) {
    Ready ready;
    {
      std::lock_guard lock(mu);
      available += n;
      grant_locked(ready);
    }
    cond.notify_all();
    resume(ready);
  }

  static void resume(Ready& ready) {
    for (auto& [w, outcome] : ready) w->resume(std::move(outcome));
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
  detail::SemaphoreState::Waiter me{n, false, nullptr};
  auto pos = s.queue.insert(s.queue.end(), &me);
  bool woken = s.cond.wait(lock, token, [&] { return me.granted || s.closed; });
  // A grant wins over a cancellation or close that happens at the same time.
  if (me.granted) return SemaphorePermit(state_, n);
  RuntimeError why = woken ? RuntimeError::kClosed : RuntimeError::kCancelled;
  bool was_head = pos == s.queue.begin();
  s.queue.erase(pos);
  if (was_head) {
    // Leaving the head of the queue may let the waiters behind proceed.
    detail::SemaphoreState::Ready ready;
    s.grant_locked(ready);
    lock.unlock();
    s.cond.notify_all();
    detail::SemaphoreState::resume(ready);
  }
  return tolvek_core::Err{why};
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
      auto* entry = new detail::SemaphoreState::Waiter{n, false, waiter};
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
        st->cond.notify_all();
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
      if (w->async && w->async->claim()) {
        ready.emplace_back(std::move(w->async), tolvek_core::Err{RuntimeError::kClosed});
        delete w;
        it = state_->queue.erase(it);
      } else {
        ++it;
      }
    }
  }
  state_->cond.notify_all();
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
