/*
 * Turns the reactor's callback-driven operations into blocking ones for a handler thread. A
 * sending method takes the state's mutex, checks that the call is still open, sets a pending flag,
 * starts the operation on the reactor and sleeps on the shared condition variable until that flag
 * is cleared. Cancellation is a flag in the same state, so the timed and untimed waits use the
 * same mutex and condition variable. Once `finish` has run, the reactor and context pointers are
 * null and later sends return before touching them.
 */
#include "tests/support/call.h"

#include <utility>

#include "tests/support/call_state.h"
#include "tests/support/reactor_turn.h"

namespace tolvek_test {

Call::Call(std::shared_ptr<CallState> state) : state_(std::move(state)) {}

Call::~Call() = default;

// These four return references into the state without locking, so the fields must stay unchanged
// while a handler reads them.
const std::string& Call::method() const { return state_->method; }
const std::string& Call::request() const { return state_->request; }
const std::vector<std::string>& Call::authorization() const { return state_->authorization; }
const std::vector<std::string>& Call::accept_encoding() const { return state_->accept_encoding; }

void Call::compress(grpc_compression_algorithm algorithm) {
  std::lock_guard lk(state_->mu);
  if (state_->finished || state_->context == nullptr) return;
  state_->context->set_compression_algorithm(algorithm);
}

bool Call::write(const std::string& bytes) {
  std::unique_lock lk(state_->mu);
  if (state_->finished || state_->cancelled || state_->write_failed) return false;
  grpc::Slice slice(bytes);
  // The buffer lives in the shared state, not on the stack, because gRPC needs it until the write
  // completes.
  state_->out = grpc::ByteBuffer(&slice, 1);
  // Set before the write starts and under the lock, so a completion cannot be missed: a callback
  // that needs `mu` gets it only when the wait below releases it.
  state_->write_pending = true;
  tolvek_protocol::handing_over(state_->reactor);
  state_->reactor->StartWrite(&state_->out);
  // The completion always comes, also for a cancelled call.
  state_->cv.wait(lk, [&] { return !state_->write_pending; });
  return !state_->write_failed;
}

bool Call::write_all(std::shared_ptr<const std::vector<std::string>> messages) {
  if (messages->empty()) return true;
  std::unique_lock lk(state_->mu);
  if (state_->finished || state_->cancelled || state_->write_failed) return false;
  // The first message is copied into the slice before `messages` is moved into the state on the
  // lines below.
  grpc::Slice slice(messages->front());
  state_->out = grpc::ByteBuffer(&slice, 1);
  state_->batch = std::move(messages);
  // Message 0 is started here, so the completions continue from index 1.
  state_->batch_next = 1;
  state_->write_pending = true;
  tolvek_protocol::handing_over(state_->reactor);
  state_->reactor->StartWrite(&state_->out);
  state_->cv.wait(lk, [&] { return !state_->write_pending; });
  // With three messages the index must have moved from 1 to 3. It is compared before the batch is
  // released, since the size comes from the batch.
  const bool all_sent = state_->batch_next == state_->batch->size();
  state_->batch.reset();
  return all_sent && !state_->write_failed;
}

bool Call::send_headers() {
  std::unique_lock lk(state_->mu);
  if (state_->finished || state_->cancelled) return false;
  state_->headers_pending = true;
  tolvek_protocol::handing_over(state_->reactor);
  state_->reactor->StartSendInitialMetadata();
  state_->cv.wait(lk, [&] { return !state_->headers_pending; });
  return !state_->cancelled;
}

bool Call::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(state_->mu);
  // The predicate form returns whether the call was cancelled when the wait ended, hence the
  // negation: a full pause gives true.
  return !state_->cv.wait_for(lk, d, [&] { return state_->cancelled; });
}

bool Call::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds d) {
  std::unique_lock lk(state_->mu);
  bool ok = false;
  state_->cv.wait_for(lk, d, [&] {
    // Cancellation wins over `ready()`, which is then not even called. `ready()` runs with the
    // non-recursive `mu` held, so it must not call methods of this Call that lock it, such as
    // `cancelled()`.
    ok = !state_->cancelled && ready();
    return ok || state_->cancelled;
  });
  return ok;
}

void Call::hang() {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->cancelled; });
}

bool Call::cancelled() const {
  std::lock_guard lk(state_->mu);
  return state_->cancelled;
}

void Call::wake() {
  // Holding the lock keeps the notify from falling between a waiter's check and its going to
  // sleep.
  std::lock_guard lk(state_->mu);
  state_->cv.notify_all();
}

std::function<void()> Call::waker() const {
  // Captures the shared state rather than `this`, so the function can outlive the Call object.
  return [state = state_] {
    std::lock_guard lk(state->mu);
    state->cv.notify_all();
  };
}

void Call::finish(const grpc::Status& status) {
  std::lock_guard lk(state_->mu);
  // A repeated finish is ignored, so the first status stands.
  if (state_->finished) return;
  state_->finished = true;
  tolvek_protocol::handing_over(state_->reactor);
  state_->reactor->Finish(status);
  state_->reactor = nullptr;
  state_->context = nullptr;  // deleted by gRPC once the call is done
}

bool Call::finished() const {
  std::lock_guard lk(state_->mu);
  return state_->finished;
}

}  // namespace tolvek_test
