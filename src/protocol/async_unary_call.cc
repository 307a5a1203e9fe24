// async_unary_call (async_call.h): a unary call with as few trips through
// the completion driver as its outcomes allow.
//
// Started one after the other, the call's operations (start, write, read,
// the read that finds no more messages, finish) would each wake the
// driver's thread and then the caller's worker. Here the request goes out
// with the call's initial metadata (corked) and the client's close in one
// write, while the first read is already pending; the driver's thread asks
// for the status as soon as that read completes, once the channel has
// checked the reply's initial metadata. gRPC withholds the
// status while a message is unread, so the driver's thread reads on, as
// each read completes, until the server's messages end; a message after the
// first is checked against the receive limit and dropped. Reading stops at
// a message over the limit, and the call is then cancelled, so that its
// status comes without further reads. The caller is resumed once for the
// first message (or for the end, without one), and only then waits for the
// end, which by that time has mostly arrived.
//
// The outcomes are those of the call read message by message: no message
// and OK is "Missing response message.", a message
// over 4 MiB (first or later) is OUT_OF_RANGE at once, a first message that
// does not parse is that parse error at once, a message followed by an
// error status is that error, the status remapped as remap_client_status
// does.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/async_call.h"
#include "protocol/completion_driver.h"
#include "protocol/handover.h"
#include "protocol/receive_limit.h"
#include "runtime/async_wait.h"

namespace tolvek_protocol {

namespace {

using Waiter = tolvek_runtime::detail::AsyncWaiter<bool>;

// What the call shares with the library's completions. Each operation in
// flight keeps the state alive through its own tag, so the library never
// completes into freed memory; the last completion frees it.
class UnaryCallState final : public std::enable_shared_from_this<UnaryCallState> {
 public:
  // What the caller waits for: the first message (or the end without
  // one), then the end of the call.
  enum class Phase { kFirst, kEnd };

  static std::shared_ptr<UnaryCallState> prepare(const std::shared_ptr<grpc::Channel>& channel,
                                                 const std::string& method, const Metadata& metadata) {
    auto state = std::make_shared<UnaryCallState>();
    state->channel_ = channel;
    for (const auto& [key, value] : metadata) state->context_.AddMetadata(key, value);
    grpc::GenericStub stub(channel);
    state->call_ = stub.PrepareCall(&state->context_, method, CompletionDriver::global().queue());
    return state;
  }

  grpc::ClientContext& context() { return context_; }

  // Puts the write and the first read in flight. Corked, the start itself
  // is no operation: the initial metadata goes with the write. The finish
  // follows once the first read has completed (see on_read).
  void start(grpc::ByteBuffer request) {
    // Held while starting: the library's code inlined here writes to the
    // context (the initial metadata asked for), which a read started from
    // the driver's thread then reads; the lock orders the two for
    // ThreadSanitizer. Completions never run inside these calls.
    std::lock_guard lock(mu_);
    context_.set_initial_metadata_corked(true);
    call_->StartCall(nullptr);
    write_op_.keep = shared_from_this();
    read_op_.keep = shared_from_this();
    handing_over(&write_op_);
    call_->WriteLast(request, grpc::WriteOptions(), &write_op_);
    handing_over(&read_op_);
    call_->Read(&read_buffer_, &read_op_);
  }

  // The first message, none when the call ended without one. After kFirst.
  std::optional<grpc::ByteBuffer> take_first() {
    std::lock_guard lock(mu_);
    return std::move(first_);
  }

  // The call's outcome once its messages have been read. After kEnd.
  grpc::Status end_status() {
    std::lock_guard lock(mu_);
    if (failed_) return *failed_;
    return remap_client_status(finish_status_);
  }

  bool ready(Phase phase) {
    std::lock_guard lock(mu_);
    return ready_locked(phase);
  }

  // Ends the call early; the operations still in flight complete promptly
  // and the last one frees the state.
  void abandon() {
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
    }
    context_.TryCancel();
  }

  // Waits until `phase` is reached. Cancelling the awaiting coroutine
  // cancels the call and keeps waiting: the library owns the operations
  // until they complete, which they then do promptly.
  static asio::awaitable<void> wait(std::shared_ptr<UnaryCallState> state, Phase phase) {
    // Captured by reference: Asio moves the initiation before calling it,
    // and a lambda owning state inside a co_await is destroyed twice by
    // GCC 12 (scripts/check-coroutine-lambdas).
    std::shared_ptr<UnaryCallState> self = state;
    // A cancellation emitted while the task waited elsewhere reached no
    // slot of this call: the call is cancelled now, so that the wait ends.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) self->context_.TryCancel();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                  void(std::exception_ptr, std::optional<bool>)>(
        [&self, &phase](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            std::weak_ptr<UnaryCallState> weak = self;
            slot.assign([weak](asio::cancellation_type) {
              if (auto s = weak.lock()) s->context_.TryCancel();
            });
          }
          self->attach(phase,
                       std::make_shared<tolvek_runtime::detail::AsyncWaiterImpl<bool, decltype(handler)>>(
                           std::move(handler)));
        },
        asio::use_awaitable);
  }

 private:
  // A completion tag of one of the call's operations.
  class Op final : public CompletionOp {
   public:
    using Done = void (UnaryCallState::*)(bool);
    Op(UnaryCallState* owner, Done done) : owner_(owner), done_(done) {}

    void complete(bool ok) override {
      // Dropped last: `keep` may hold the state (and this tag) alive.
      std::shared_ptr<UnaryCallState> self = std::move(keep);
      (owner_->*done_)(ok);
    }

    std::shared_ptr<UnaryCallState> keep;  // while the operation is in flight

   private:
    UnaryCallState* owner_;
    Done done_;
  };

  void on_write(bool) {
    // A failed write means the server already ended the call: the reads
    // and the finish collect whatever it sent and its status.
  }

  void on_read(bool ok) {
    bool read_on = false;
    bool cancel = false;
    bool finish = false;
    std::shared_ptr<Waiter> wake;
    {
      std::lock_guard lock(mu_);
      if (!first_done_) {
        finish = true;
        finish_op_.keep = shared_from_this();
      }
      if (ok) {
        const std::size_t size = read_buffer_.Length();
        if (!first_done_) {
          first_done_ = true;
          first_ = std::move(read_buffer_);
        } else if (size > kMaxReceiveMessageBytes) {
          failed_ = message_too_large(size);
        }
        // Messages after the first are not answers: only their size counts.
        read_buffer_.Clear();
        read_on = size <= kMaxReceiveMessageBytes && !abandoned_;
        cancel = size > kMaxReceiveMessageBytes;
      } else {
        first_done_ = true;
      }
      if (read_on) read_op_.keep = shared_from_this();
      wake = ready_waiter();
    }
    if (cancel) context_.TryCancel();
    // Asked for only now: the initial metadata has been checked by then.
    // A reply the channel refuses (compressed with an algorithm it does not
    // enable, say) has cancelled the call there, and a finish asked for
    // with the first read could already have taken the server's status
    // instead, and answer OK for a refused reply.
    if (finish) {
      handing_over(&finish_op_);
      call_->Finish(&finish_status_, &finish_op_);
    }
    if (read_on) {
      handing_over(&read_op_);
      call_->Read(&read_buffer_, &read_op_);
    }
    if (wake && wake->claim()) wake->resume(true);
  }

  void on_finish(bool) {
    std::shared_ptr<Waiter> wake;
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      wake = ready_waiter();
    }
    if (wake && wake->claim()) wake->resume(true);
  }

  void attach(Phase phase, std::shared_ptr<Waiter> waiter) {
    {
      std::lock_guard lock(mu_);
      if (!ready_locked(phase)) {
        waiting_for_ = phase;
        waiter_ = std::move(waiter);
        return;
      }
    }
    if (waiter->claim()) waiter->resume(true);
  }

  // Under mu_.
  bool ready_locked(Phase phase) const {
    if (phase == Phase::kFirst) return first_done_;
    return finished_ || failed_.has_value();
  }
  // Under mu_: the waiter, when what it waits for has come.
  std::shared_ptr<Waiter> ready_waiter() {
    if (!waiter_ || !ready_locked(waiting_for_)) return nullptr;
    return std::move(waiter_);
  }

  // The channel the call runs on, kept until the state goes (the context
  // and the call are destroyed first).
  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  // Written by the library while the read, or the finish, is in flight.
  grpc::ByteBuffer read_buffer_;
  grpc::Status finish_status_;
  Op write_op_{this, &UnaryCallState::on_write};
  Op read_op_{this, &UnaryCallState::on_read};
  Op finish_op_{this, &UnaryCallState::on_finish};

  std::mutex mu_;
  bool first_done_ = false;  // the first read has completed
  std::optional<grpc::ByteBuffer> first_;
  std::optional<grpc::Status> failed_;  // a later message over the limit
  bool finished_ = false;               // the finish has completed
  bool abandoned_ = false;
  Phase waiting_for_ = Phase::kFirst;
  std::shared_ptr<Waiter> waiter_;
};

using Phase = UnaryCallState::Phase;

asio::awaitable<grpc::Status> unary_inner(std::shared_ptr<grpc::Channel> channel, std::string method,
                                          TokenInterceptor interceptor, grpc::ByteBuffer request,
                                          std::shared_ptr<google::protobuf::Message> response) {
  Metadata metadata;
  auto intercepted = interceptor.call(metadata);
  if (!intercepted.ok()) co_return std::move(intercepted).error();
  // A task cancelled before the call begins starts none (the slot reaches
  // only the waits that begin after it was emitted to).
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return detail::cancelled_early();
  std::shared_ptr<UnaryCallState> state = UnaryCallState::prepare(channel, method, metadata);
  state->start(std::move(request));

  co_await UnaryCallState::wait(state, Phase::kFirst);
  std::optional<grpc::ByteBuffer> first = state->take_first();
  if (!first) {
    co_await UnaryCallState::wait(state, Phase::kEnd);
    grpc::Status status = state->end_status();
    if (status.ok()) co_return grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
    co_return status;
  }
  const std::size_t size = first->Length();
  if (size > kMaxReceiveMessageBytes) {
    state->abandon();
    co_return message_too_large(size);
  }
  grpc::Status parsed = parse_message(*first, *response);
  if (!parsed.ok()) {
    state->abandon();
    co_return parsed;
  }
  // The call's own status still decides: a message followed by an error
  // status is that error. The end has mostly come with the message.
  if (!state->ready(Phase::kEnd)) co_await UnaryCallState::wait(state, Phase::kEnd);
  co_return state->end_status();
}

}  // namespace

asio::awaitable<grpc::Status> async_unary_call(std::shared_ptr<grpc::Channel> channel, std::string method,
                                               TokenInterceptor interceptor, grpc::ByteBuffer request,
                                               std::shared_ptr<google::protobuf::Message> response) {
  return to_the_end(unary_inner(std::move(channel), std::move(method), std::move(interceptor),
                                std::move(request), std::move(response)));
}

}  // namespace tolvek_protocol
