#include "protocol/async_call.h"

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/completion_driver.h"
#include "protocol/handover.h"
#include "protocol/receive_limit.h"
#include "runtime/async_wait.h"

namespace tolvek_protocol {

namespace detail {

// What a call shares with the library's completions: its context, call and
// buffers. The start, and then the request (sent with the client's close),
// are operations of their own, with their own tags, never waited for. Of
// the reads and the finish one at most is in flight, with the state itself
// as its tag. Each operation in flight keeps the state alive, so the
// library never completes into freed memory.
//
// A read that finds the end of the messages starts the finish at once, on
// the driver's thread, and the reader is answered "ended" only once the
// finish, the start and the write have all completed: the status and
// whether the call could start are then known together, for one wake of
// the reader instead of three.
class AsyncCallState final : public CompletionOp, public std::enable_shared_from_this<AsyncCallState> {
 public:
  using Starter = void (*)(AsyncCallState&, void* tag);

  // The channel the call runs on, kept until the call's state goes (the
  // context and the call are destroyed first).
  std::shared_ptr<grpc::Channel> channel;
  grpc::ClientContext context;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
  grpc::ByteBuffer read_buffer;
  grpc::Status finish_status;

  // Each starter hands the state over (handover.h) once it is done
  // writing to it, just before the library may complete the operation.
  static void read(AsyncCallState& s, void* tag) {
    s.read_buffer.Clear();
    handing_over(tag);
    s.call->Read(&s.read_buffer, tag);
  }
  static void finish(AsyncCallState& s, void* tag) {
    handing_over(tag);
    s.call->Finish(&s.finish_status, tag);
  }

  // Starts the call, then sends `request` with the client's close, without
  // waiting for either: the write is started on the driver's thread once
  // the start has completed (the library allows no write before that).
  // Before any read.
  void start(grpc::ByteBuffer message) {
    {
      std::lock_guard lock(mu_);
      side_ops_ = 2;
      request_ = std::move(message);
      start_op_.keep = shared_from_this();
    }
    handing_over(&start_op_);
    call->StartCall(&start_op_);
  }

  // Whether the call could not begin. Once a read has answered "ended".
  bool start_failed() {
    std::lock_guard lock(mu_);
    return !start_ok_;
  }

  // Starts a read with this state as its tag, unless the reads have
  // ended, one is in flight or an outcome is queued.
  void issue_read() {
    {
      std::lock_guard lock(mu_);
      if (reads_ended_ || abandoned_ || in_flight_ || queued_outcome().has_value()) return;
      mark_in_flight(false);
    }
    read(*this, static_cast<CompletionOp*>(this));
  }

  // A read that completes with a message queues it and, while fewer than
  // depth_ wait, starts the next read at once, on the driver's thread. By
  // default that is one read past the message the reader is about to
  // take: the read that finds the end (and the finish it starts) is then
  // mostly done by the time the reader asks, which spares it a wake.
  // read_ahead deepens it to kReadAhead, so that messages gRPC already
  // holds are collected back to back, instead of one read started from a
  // worker per message, each waking the driver's thread. A read outcome is
  // "a message is queued" (ok; take_message) or "the call has ended" (not
  // ok), in arrival order. Called before any read.
  void read_ahead() {
    std::lock_guard lock(mu_);
    depth_ = kReadAhead;
  }

  // The message of the read that completed with ok.
  grpc::ByteBuffer take_message() {
    bool restart = false;
    grpc::ByteBuffer message;
    {
      std::lock_guard lock(mu_);
      message = std::move(arrived_.front());
      arrived_.pop_front();
      // Refilled once half drained: one restart (one wake of the driver's
      // thread) per several messages, not one per message.
      restart = !in_flight_ && !reads_ended_ && !over_limit_ && !abandoned_ && arrived_.size() <= depth_ / 2;
      if (restart) mark_in_flight(false);
    }
    if (restart) read(*this, static_cast<CompletionOp*>(this));
    return message;
  }

  // The outcome of the read in flight: true for a message, false once the
  // call has ended (finish_status then holds its status). Started first
  // when `start_read`. Cancelling the awaiting coroutine cancels the call
  // and keeps waiting: the library owns the operations until they
  // complete.
  static asio::awaitable<bool> wait(std::shared_ptr<AsyncCallState> state, bool start_read) {
    // Captured by reference: Asio moves the initiation before calling it,
    // and a lambda owning state inside a co_await is destroyed twice by
    // GCC 12 (scripts/check-coroutine-lambdas).
    std::shared_ptr<AsyncCallState> self = state;
    // A cancellation emitted while the task waited elsewhere reached no
    // slot of this call: the call is cancelled now, so that the read ends.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) self->context.TryCancel();
    std::optional<bool> ok = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                           void(std::exception_ptr, std::optional<bool>)>(
        [&self, &start_read](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            std::weak_ptr<AsyncCallState> weak = self;
            slot.assign([weak](asio::cancellation_type) {
              if (auto s = weak.lock()) s->context.TryCancel();
            });
          }
          auto waiter = std::make_shared<tolvek_runtime::detail::AsyncWaiterImpl<bool, decltype(handler)>>(
              std::move(handler));
          if (start_read) self->issue_read();
          self->attach(std::move(waiter));
        },
        asio::use_awaitable);
    co_return *ok;
  }

  // The outcome of the read in flight if it is there.
  std::optional<bool> take_ready() {
    std::lock_guard lock(mu_);
    return queued_outcome();
  }

  // Cancels the unfinished call and hands it to the library's completions:
  // the read in flight, or a Finish started here, ends it, and the last
  // completion frees the state. A call dropped before its request is out
  // is cancelled once it is, so that the server sees it end as before.
  void abandon() {
    bool cancel = false;
    bool finish_now = false;
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
      cancel = side_ops_ == 0;
      finish_now = !in_flight_ && !finish_issued_;
      if (finish_now) mark_in_flight(true);
    }
    if (cancel) context.TryCancel();
    if (finish_now) finish(*this, static_cast<CompletionOp*>(this));
  }

  // A read or the finish has completed.
  void complete(bool ok) override {
    std::shared_ptr<AsyncCallState> self;
    std::shared_ptr<Waiter> waiter;
    std::optional<bool> outcome;
    Starter next = nullptr;
    {
      std::lock_guard lock(mu_);
      self = std::move(keep_alive_);
      in_flight_ = false;
      const bool was_finish = finishing_;
      if (abandoned_) {
        // `self` frees the state once Finish has completed.
        if (was_finish) return;
        mark_in_flight(true);
        next = &finish;
      } else if (was_finish) {
        finish_done_ = true;
        end_if_complete();
      } else if (!ok) {
        reads_ended_ = true;
        mark_in_flight(true);
        next = &finish;
      } else {
        // A message over the limit fails the call once taken: nothing
        // after it is read, so a hostile server gets one such message
        // queued here, not depth_ of them.
        over_limit_ = over_limit_ || read_buffer.Length() > kMaxReceiveMessageBytes;
        arrived_.push_back(std::move(read_buffer));
        if (!over_limit_ && arrived_.size() < depth_) {
          mark_in_flight(false);
          next = &read;
        }
      }
      if (next != nullptr) keep_alive_ = self;
      if (!abandoned_ && waiter_) {
        outcome = queued_outcome();
        if (outcome) waiter = std::move(waiter_);
      }
    }
    if (next != nullptr) next(*this, static_cast<CompletionOp*>(this));
    if (waiter && waiter->claim()) waiter->resume(*outcome);
  }

 private:
  using Waiter = tolvek_runtime::detail::AsyncWaiter<bool>;

  // The tag of the start or of the write.
  class SideOp final : public CompletionOp {
   public:
    SideOp(AsyncCallState* owner, bool is_start) : owner_(owner), is_start_(is_start) {}

    void complete(bool ok) override {
      // Dropped last: `keep` may hold the state (and this tag) alive.
      std::shared_ptr<AsyncCallState> self = std::move(keep);
      owner_->side_done(is_start_, ok);
    }

    std::shared_ptr<AsyncCallState> keep;  // while the operation is in flight

   private:
    AsyncCallState* owner_;
    bool is_start_;
  };

  void side_done(bool is_start, bool ok) {
    std::shared_ptr<Waiter> waiter;
    std::optional<bool> outcome;
    bool write = false;
    bool cancel = false;
    grpc::ByteBuffer request;
    {
      std::lock_guard lock(mu_);
      --side_ops_;
      if (is_start) {
        start_ok_ = ok;
        // A call that could not begin sends nothing.
        write = ok;
        if (write) {
          request = std::move(request_);
          write_op_.keep = shared_from_this();
        } else {
          --side_ops_;
        }
      }
      end_if_complete();
      cancel = abandoned_ && side_ops_ == 0;
      if (!abandoned_ && waiter_) {
        outcome = queued_outcome();
        if (outcome) waiter = std::move(waiter_);
      }
    }
    if (cancel) context.TryCancel();
    if (write) {
      // A failed write means the server already ended the call; reading on
      // collects whatever it sent and then its status.
      handing_over(&write_op_);
      call->WriteLast(request, grpc::WriteOptions(), &write_op_);
    }
    if (waiter && waiter->claim()) waiter->resume(*outcome);
  }

  void attach(std::shared_ptr<Waiter> waiter) {
    std::optional<bool> ok;
    {
      std::lock_guard lock(mu_);
      ok = queued_outcome();
      if (!ok) {
        waiter_ = std::move(waiter);
        return;
      }
    }
    if (waiter->claim()) waiter->resume(*ok);
  }

  // Under mu_: the read or the finish is about to be started.
  void mark_in_flight(bool is_finish) {
    in_flight_ = true;
    finishing_ = is_finish;
    finish_issued_ = finish_issued_ || is_finish;
    keep_alive_ = shared_from_this();
  }
  // Under mu_: once the finish, the start and the write have all
  // completed, the reads answer "ended".
  void end_if_complete() { ended_ = ended_ || (finish_done_ && side_ops_ == 0); }
  // Under mu_: the next read outcome from the queue, if there is one.
  std::optional<bool> queued_outcome() const {
    if (!arrived_.empty()) return true;
    if (ended_) return false;
    return std::nullopt;
  }

  static constexpr std::size_t kReadAhead = 8;

  SideOp start_op_{this, true};
  SideOp write_op_{this, false};
  grpc::ByteBuffer request_;  // until written

  std::mutex mu_;
  int side_ops_ = 0;  // the start and the write, while in flight
  bool start_ok_ = true;
  bool in_flight_ = false;  // a read or the finish
  bool finishing_ = false;  // the operation in flight is Finish
  bool finish_issued_ = false;
  bool finish_done_ = false;
  bool reads_ended_ = false;  // a read found no more messages
  bool ended_ = false;        // every operation has completed
  bool abandoned_ = false;
  // Messages read and not yet taken, and how many may wait.
  std::size_t depth_ = 2;
  bool over_limit_ = false;  // a message over the receive limit is queued
  std::deque<grpc::ByteBuffer> arrived_;
  std::shared_ptr<Waiter> waiter_;
  std::shared_ptr<AsyncCallState> keep_alive_;  // while a read or the finish is in flight
};

grpc::Status cancelled_early() { return grpc::Status(grpc::StatusCode::CANCELLED, "CANCELLED"); }

}  // namespace detail

using detail::AsyncCallState;

void CallCanceller::cancel() const {
  if (auto state = state_.lock()) state->context.TryCancel();
}

CallCanceller AsyncRawCall::canceller() const { return CallCanceller(state_); }

std::unique_ptr<AsyncRawCall> AsyncRawCall::prepare(const std::shared_ptr<grpc::Channel>& channel,
                                                    const std::string& method, const Metadata& metadata) {
  std::unique_ptr<AsyncRawCall> call(new AsyncRawCall());
  auto state = std::make_shared<AsyncCallState>();
  call->state_ = state;
  state->channel = channel;
  for (const auto& [key, value] : metadata) state->context.AddMetadata(key, value);
  grpc::GenericStub stub(channel);
  state->call = stub.PrepareCall(&state->context, method, CompletionDriver::global().queue());
  return call;
}

asio::awaitable<tolvek_core::Result<std::unique_ptr<AsyncRawCall>, grpc::Status>> AsyncRawCall::async_start(
    std::shared_ptr<grpc::Channel> channel, std::string method, TokenInterceptor interceptor,
    grpc::ByteBuffer request) {
  Metadata metadata;
  auto intercepted = interceptor.call(metadata);
  if (!intercepted.ok()) co_return tolvek_core::Err{std::move(intercepted).error()};
  // The slot cancels only the operations that begin after it was emitted
  // to: a task cancelled already starts no call at all.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    co_return tolvek_core::Err{detail::cancelled_early()};
  std::unique_ptr<AsyncRawCall> call = prepare(channel, method, metadata);
  // Neither the start nor the write is waited for: a call that cannot
  // begin answers its status at its first read.
  call->state_->start(std::move(request));
  call->started_ = true;
  co_return std::move(call);
}

AsyncRawCall::~AsyncRawCall() {
  if (started_ && !finished_) state_->abandon();
}

asio::awaitable<AsyncRawCall::Next> AsyncRawCall::async_next() { return to_the_end(next_inner(this)); }

asio::awaitable<AsyncRawCall::Next> AsyncRawCall::next_inner(AsyncRawCall* self) {
  while (true) {
    if (self->finished_) co_return self->outcome();
    const bool start_read = !self->reading_;
    self->reading_ = true;
    const bool ok = co_await AsyncCallState::wait(self->state_, start_read);
    if (auto out = self->on_completed(ok)) co_return std::move(*out);
  }
}

void AsyncRawCall::start_read() {
  if (finished_ || reading_) return;
  reading_ = true;
  state_->issue_read();
}

std::optional<AsyncRawCall::Next> AsyncRawCall::next_ready() {
  while (true) {
    if (finished_) return outcome();
    start_read();
    std::optional<bool> ok = state_->take_ready();
    if (!ok) return std::nullopt;
    if (auto out = on_completed(*ok)) return out;
  }
}

std::optional<AsyncRawCall::Next> AsyncRawCall::on_completed(bool ok) {
  reading_ = false;
  if (!ok) {
    finished_ = true;
    if (!final_) final_ = remap_client_status(std::move(state_->finish_status));
    return outcome();
  }
  received_ = true;
  grpc::ByteBuffer message = state_->take_message();
  const std::size_t size = message.Length();
  if (size <= kMaxReceiveMessageBytes) return Next(std::optional<grpc::ByteBuffer>(std::move(message)));
  fail(message_too_large(size));
  return outcome();
}

void AsyncRawCall::fail(grpc::Status status) {
  if (finished_) return;
  final_ = std::move(status);
  finished_ = true;
  client_failed_ = true;
  reading_ = false;
  state_->abandon();
}

void AsyncRawCall::read_ahead() { state_->read_ahead(); }

bool AsyncRawCall::refused() {
  if (!finished_ || received_ || client_failed_ || final_->ok()) return false;
  if (state_->start_failed()) return true;
  return ended_trailers_only(state_->context);
}

AsyncRawCall::Next AsyncRawCall::outcome() const {
  if (final_->ok()) return std::optional<grpc::ByteBuffer>();
  return tolvek_core::Err{*final_};
}

}  // namespace tolvek_protocol
