// Cooperative cancellation of synchronous code: a CancelSource cancels,
// CancelTokens observe.
//
// Coroutines are cancelled through Asio's per-operation cancellation (see
// runtime/async_task.h), never through a token. A token is the flag that
// synchronous work polls where no suspension point can end it: a job on the
// blocking pool abandoned by its awaiting task (runtime/async_blocking.h),
// the unwrapping of protected keys. Polling `is_cancelled()` covers such
// loops; `on_cancel` registers a callback instead (the runtime uses one to
// cancel its remaining tasks when it is destroyed).
//
// Ownership: sources and tokens are cheap handles to shared state; copies
// observe the same cancellation. A default-constructed CancelToken is never
// cancelled. Dropping every CancelSource does not cancel the tokens.
//
// Thread-safety: all operations are safe to call concurrently from any
// thread. Callbacks run exactly once, on the thread that calls `cancel()`
// (or inline in `on_cancel` if the token is already cancelled); they must be
// short, must not throw and must not wait for other tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tolvek_runtime {

namespace detail {
class CancelState;
}

// Keeps a cancellation callback registered for its lifetime. Destroying (or
// resetting) it deregisters the callback; if the callback is running on
// another thread at that moment, the destructor waits for it to finish, so
// whatever the callback captured may be destroyed right after. Movable, not
// copyable; not safe to use from several threads at once.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Deregisters now (see the class comment); afterwards the callback never runs.
  void reset();

 private:
  friend class CancelToken;
  CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class CancelSource;

// The observing side of cancellation.
class CancelToken {
 public:
  // A token that is never cancelled.
  CancelToken() = default;

  bool is_cancelled() const;

  // Runs `fn` once when the token is cancelled, or immediately on this thread
  // if it already is. The returned registration must be kept alive for as long
  // as `fn` may run. A default token never calls `fn`.
  CancelRegistration on_cancel(std::function<void()> fn) const;

  // True for tokens made by a source; false for default tokens, which can
  // never be cancelled.
  bool can_be_cancelled() const { return state_ != nullptr; }

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::CancelState> state_;
};

// The cancelling side. Copies share one cancellation state.
class CancelSource {
 public:
  CancelSource();

  CancelToken token() const { return CancelToken(state_); }

  // Cancels every token of this source and runs their callbacks on this
  // thread. Idempotent: later calls do nothing.
  void cancel() const;

  bool is_cancelled() const;

 private:
  friend class CancelToken;
  explicit CancelSource(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace tolvek_runtime
