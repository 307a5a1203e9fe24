#include "protocol/async_call.h"

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/completion_driver.h"
#include "protocol/handover.h"
#include "protocol/receive_limit.h"
#include "runtime/async_wait.h"

namespace tolvek_protocol {

namespace detail {

// What a call shares with the library's completions: its context, call and
// buffers, and the one operation in flight (a call never has two). The
// state is its own completion tag; while an operation is in flight it keeps
// itself alive, so the library never completes into freed memory.
class AsyncCallState final : public CompletionOp, public std::enable_shared_from_this<AsyncCallState> {
 public:
  using Starter = void (*)(AsyncCallState&, void* tag);

  // The channel the call runs on, kept until the call's state goes (the
  // context and the call are destroyed first).
  std::shared_ptr<grpc::Channel> channel;
  grpc::ClientContext context;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
  grpc::ByteBuffer request;
  grpc::ByteBuffer read_buffer;
  grpc::Status finish_status;

  // Each starter hands the state over (handover.h) once it is done
  // writing to it, just before the library may complete the operation.
  static void start_call(AsyncCallState& s, void* tag) {
    handing_over(tag);
    s.call->StartCall(tag);
  }
  static void write_last(AsyncCallState& s, void* tag) {
    grpc::ByteBuffer request = std::move(s.request);
    handing_over(tag);
    s.call->WriteLast(request, grpc::WriteOptions(), tag);
  }
  static void read(AsyncCallState& s, void* tag) {
    s.read_buffer.Clear();
    handing_over(tag);
    s.call->Read(&s.read_buffer, tag);
  }
  static void finish(AsyncCallState& s, void* tag) {
    handing_over(tag);
    s.call->Finish(&s.finish_status, tag);
  }

  // Starts an operation with this state as its tag. With read-ahead, a
  // read is started only when none is in flight and nothing is queued.
  void issue(Starter start, bool is_finish = false) {
    {
      std::lock_guard lock(mu_);
      if (start == &read && reading_ahead() && (in_flight_ || queued_outcome().has_value())) return;
      in_flight_ = true;
      finishing_ = is_finish;
      finish_issued_ = finish_issued_ || is_finish;
      done_ = false;
      keep_alive_ = shared_from_this();
    }
    start(*this, static_cast<CompletionOp*>(this));
  }

  // From now on a read that completes with a message queues it and, while
  // fewer than kReadAhead wait, starts the next read at once, on the
  // driver's thread: messages gRPC already holds are then collected there
  // back to back, instead of one read started from a worker per message,
  // each waking the driver's thread to deliver its completion. A read
  // outcome is then "a message is queued" (ok; take_message) or "the reads
  // have ended" (not ok), in arrival order. Called before any read.
  void read_ahead() {
    std::lock_guard lock(mu_);
    ahead_ = true;
  }

  // The message of the read that completed with ok.
  grpc::ByteBuffer take_message() {
    bool restart = false;
    grpc::ByteBuffer message;
    {
      std::lock_guard lock(mu_);
      if (!ahead_) return std::move(read_buffer);
      message = std::move(arrived_.front());
      arrived_.pop_front();
      // Refilled once half drained: one restart (one wake of the driver's
      // thread) per several messages, not one per message.
      restart = !in_flight_ && !reads_ended_ && !over_limit_ && !abandoned_ && !finish_issued_ &&
                arrived_.size() <= kReadAhead / 2;
      if (restart) {
        in_flight_ = true;
        finishing_ = false;
        keep_alive_ = shared_from_this();
      }
    }
    if (restart) read(*this, static_cast<CompletionOp*>(this));
    return message;
  }

  // The outcome of the operation in flight (started with `start` first
  // when given). Cancelling the awaiting coroutine cancels the call and
  // keeps waiting: the library owns the operation until it completes.
  static asio::awaitable<bool> wait(std::shared_ptr<AsyncCallState> state, Starter start, bool is_finish) {
    // Captured by reference: Asio moves the initiation before calling it,
    // and a lambda owning state inside a co_await is destroyed twice by
    // GCC 12 (scripts/check-coroutine-lambdas).
    std::shared_ptr<AsyncCallState> self = state;
    std::optional<bool> ok = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                           void(std::exception_ptr, std::optional<bool>)>(
        [&self, &start, &is_finish](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            std::weak_ptr<AsyncCallState> weak = self;
            slot.assign([weak](asio::cancellation_type) {
              if (auto s = weak.lock()) s->context.TryCancel();
            });
          }
          auto waiter = std::make_shared<tolvek_runtime::detail::AsyncWaiterImpl<bool, decltype(handler)>>(
              std::move(handler));
          if (start != nullptr) self->issue(start, is_finish);
          self->attach(std::move(waiter));
        },
        asio::use_awaitable);
    co_return *ok;
  }

  // The outcome of the operation in flight if it has completed.
  std::optional<bool> take_ready() {
    std::lock_guard lock(mu_);
    if (reading_ahead()) return queued_outcome();
    if (!done_) return std::nullopt;
    done_ = false;
    return ok_;
  }

  // Cancels the unfinished call and hands it to the library's completions:
  // the operation in flight, or a Finish started here, ends it, and the
  // last completion frees the state.
  void abandon() {
    context.TryCancel();
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
      done_ = false;
      if (in_flight_) return;
    }
    issue(&finish, true);
  }

  void complete(bool ok) override {
    std::shared_ptr<AsyncCallState> self;
    std::shared_ptr<tolvek_runtime::detail::AsyncWaiter<bool>> waiter;
    bool abandoned = false;
    bool was_finish = false;
    bool read_next = false;
    std::optional<bool> outcome;
    {
      std::lock_guard lock(mu_);
      self = std::move(keep_alive_);
      in_flight_ = false;
      was_finish = finishing_;
      abandoned = abandoned_;
      if (!abandoned && !was_finish && ahead_) {
        if (ok) {
          // A message over the limit fails the call once taken: nothing
          // after it is read, so a hostile server gets one such message
          // queued here, not kReadAhead of them.
          over_limit_ = over_limit_ || read_buffer.Length() > kMaxReceiveMessageBytes;
          arrived_.push_back(std::move(read_buffer));
        } else {
          reads_ended_ = true;
        }
        read_next = ok && !over_limit_ && arrived_.size() < kReadAhead;
        if (read_next) {
          in_flight_ = true;
          keep_alive_ = self;
        }
        if (waiter_) {
          waiter = std::move(waiter_);
          outcome = queued_outcome();
        }
      } else {
        waiter = std::move(waiter_);
        outcome = ok;
        if (!abandoned && !waiter) {
          done_ = true;
          ok_ = ok;
        }
      }
    }
    if (abandoned) {
      if (!was_finish) issue(&finish, true);
      return;  // `self` frees the state once Finish has completed
    }
    if (read_next) read(*this, static_cast<CompletionOp*>(this));
    if (waiter && waiter->claim()) waiter->resume(*outcome);
  }

 private:
  void attach(std::shared_ptr<tolvek_runtime::detail::AsyncWaiter<bool>> waiter) {
    bool ok = false;
    {
      std::lock_guard lock(mu_);
      if (reading_ahead()) {
        std::optional<bool> queued = queued_outcome();
        if (!queued) {
          waiter_ = std::move(waiter);
          return;
        }
        ok = *queued;
      } else {
        if (!done_) {
          waiter_ = std::move(waiter);
          return;
        }
        done_ = false;
        ok = ok_;
      }
    }
    if (waiter->claim()) waiter->resume(ok);
  }

  // Under mu_: whether read outcomes come from the queue.
  bool reading_ahead() const { return ahead_ && !finish_issued_ && !abandoned_; }
  // Under mu_: the next read outcome from the queue, if there is one.
  std::optional<bool> queued_outcome() const {
    if (!arrived_.empty()) return true;
    if (reads_ended_) return false;
    return std::nullopt;
  }

  static constexpr std::size_t kReadAhead = 8;

  std::mutex mu_;
  bool in_flight_ = false;
  bool finishing_ = false;  // the operation in flight is Finish
  bool done_ = false;       // completed, its outcome (ok_) not yet taken
  bool ok_ = false;
  bool abandoned_ = false;
  bool finish_issued_ = false;
  // Read-ahead (read_ahead): messages read and not yet taken, and whether
  // a read has failed, so that none follows them.
  bool ahead_ = false;
  bool reads_ended_ = false;
  bool over_limit_ = false;  // a message over the receive limit is queued
  std::deque<grpc::ByteBuffer> arrived_;
  std::shared_ptr<tolvek_runtime::detail::AsyncWaiter<bool>> waiter_;
  std::shared_ptr<AsyncCallState> keep_alive_;  // while an operation is in flight
};

}  // namespace detail

using detail::AsyncCallState;

std::unique_ptr<AsyncRawCall> AsyncRawCall::prepare(const std::shared_ptr<grpc::Channel>& channel,
                                                    const std::string& method, const Metadata& metadata,
                                                    grpc::ByteBuffer request,
                                                    const tolvek_runtime::CancelToken& cancel) {
  std::unique_ptr<AsyncRawCall> call(new AsyncRawCall());
  auto state = std::make_shared<AsyncCallState>();
  call->state_ = state;
  state->channel = channel;
  for (const auto& [key, value] : metadata) state->context.AddMetadata(key, value);
  grpc::GenericStub stub(channel);
  state->call = stub.PrepareCall(&state->context, method, CompletionDriver::global().queue());
  state->request = std::move(request);
  call->started_ = true;
  // Registered before the call starts, so a token cancelled already cancels
  // the call at once. The registration ends before the state can go.
  grpc::ClientContext* context = &state->context;
  call->on_cancel_ = cancel.on_cancel([context] { context->TryCancel(); });
  return call;
}

asio::awaitable<tolvek_core::Result<std::unique_ptr<AsyncRawCall>, grpc::Status>> AsyncRawCall::async_start(
    std::shared_ptr<grpc::Channel> channel, std::string method, TokenInterceptor interceptor,
    grpc::ByteBuffer request, tolvek_runtime::CancelToken cancel) {
  Metadata metadata;
  auto intercepted = interceptor.call(metadata);
  if (!intercepted.ok()) co_return tolvek_core::Err{std::move(intercepted).error()};
  std::unique_ptr<AsyncRawCall> call = prepare(channel, method, metadata, std::move(request), cancel);
  co_await to_the_end(start_inner(call.get()));
  co_return std::move(call);
}

asio::awaitable<void> AsyncRawCall::start_inner(AsyncRawCall* self) {
  // Every co_await stands alone in its statement: GCC 12 lays out the
  // frame wrongly for a co_await inside a condition or an argument list.
  const bool started = co_await AsyncCallState::wait(self->state_, &AsyncCallState::start_call, false);
  if (!started) {
    self->start_failed_ = true;
    self->start_finish();
    const bool finished = co_await AsyncCallState::wait(self->state_, nullptr, false);
    self->on_completed(finished);
    co_return;
  }
  // A failed write means the server already ended the call; reading on
  // collects whatever it sent and then its status.
  co_await AsyncCallState::wait(self->state_, &AsyncCallState::write_last, false);
}

AsyncRawCall::~AsyncRawCall() {
  on_cancel_.reset();
  if (started_ && !finished_) state_->abandon();
}

asio::awaitable<AsyncRawCall::Next> AsyncRawCall::async_next() { return to_the_end(next_inner(this)); }

asio::awaitable<AsyncRawCall::Next> AsyncRawCall::next_inner(AsyncRawCall* self) {
  while (true) {
    if (self->finished_) co_return self->outcome();
    bool ok = false;
    if (self->pending_ == Pending::kNone) {
      self->pending_ = Pending::kRead;
      ok = co_await AsyncCallState::wait(self->state_, &AsyncCallState::read, false);
    } else {
      ok = co_await AsyncCallState::wait(self->state_, nullptr, false);
    }
    if (auto out = self->on_completed(ok)) co_return std::move(*out);
  }
}

void AsyncRawCall::start_read() {
  if (finished_ || pending_ != Pending::kNone) return;
  pending_ = Pending::kRead;
  state_->issue(&AsyncCallState::read);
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
  switch (pending_) {
    case Pending::kRead: {
      pending_ = Pending::kNone;
      if (!ok) {
        start_finish();
        return std::nullopt;
      }
      received_ = true;
      grpc::ByteBuffer message = state_->take_message();
      const std::size_t size = message.Length();
      if (size <= kMaxReceiveMessageBytes) return Next(std::optional<grpc::ByteBuffer>(std::move(message)));
      fail(message_too_large(size));
      return outcome();
    }
    case Pending::kFinish:
      pending_ = Pending::kNone;
      finished_ = true;
      if (!final_) final_ = remap_client_status(std::move(state_->finish_status));
      return outcome();
    case Pending::kNone:
      break;
  }
  return std::nullopt;
}

void AsyncRawCall::start_finish() {
  pending_ = Pending::kFinish;
  state_->issue(&AsyncCallState::finish, true);
}

void AsyncRawCall::fail(grpc::Status status) {
  if (finished_) return;
  final_ = std::move(status);
  finished_ = true;
  client_failed_ = true;
  pending_ = Pending::kNone;
  state_->abandon();
}

void AsyncRawCall::read_ahead() { state_->read_ahead(); }

bool AsyncRawCall::refused() {
  if (!finished_ || received_ || client_failed_ || final_->ok()) return false;
  if (start_failed_) return true;
  return ended_trailers_only(state_->context);
}

AsyncRawCall::Next AsyncRawCall::outcome() const {
  if (final_->ok()) return std::optional<grpc::ByteBuffer>();
  return tolvek_core::Err{*final_};
}

}  // namespace tolvek_protocol
