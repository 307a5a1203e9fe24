// AsyncRawCall: one call of the protocol clients, unary or
// server-streaming, with the received messages handed out as raw bytes
// (message_bytes.h); and async_unary_call, a unary call answered as its
// parsed response. Both are awaitables for coroutines of the asynchronous
// runtime.
//
// Every method runs the same way: the interceptor adds its metadata, the
// one request message is sent and the client's side closed, then messages
// are read until the server ends the call. A received message over 4 MiB
// fails the call with OUT_OF_RANGE; a RESOURCE_EXHAUSTED that the server
// itself sends keeps its code (receive_limit.h; the channel must carry
// client_channel_arguments()). A waiting operation suspends its coroutine
// and holds no thread: every library operation completes on the
// process-wide CompletionDriver (completion_driver.h), which posts the
// resumption to the coroutine's executor.
//
// Cancellation: cancelling the awaiting task (TaskHandle::cancel) cancels
// the call in the library (ClientContext::TryCancel). An awaited operation
// is never abandoned while the library owns it: on cancellation it keeps
// waiting for the library's completion, which then comes promptly, and
// answers the library's CANCELLED. Once the task is cancelled, its next
// co_await outside these operations throws operation_aborted, as for any
// wait of the runtime. A call begun by a task already cancelled (one that
// reads on past its cancellation) is not started: it answers CANCELLED and
// nothing is sent; a read begun then cancels its call first, so it answers
// CANCELLED promptly too. A CallCanceller cancels one call from outside its
// task.
//
// Lifetime: dropping an unfinished call (a read left in flight by
// `next_ready`, a call never read to its end) never blocks: the call is
// cancelled, and its state (context, buffers) stays with the library's
// outstanding completions, the last of which ends the call (Finish) and
// frees it.
//
// Ownership: the call owns its shared state with the library's completions.
// Thread-safety: one coroutine at a time (the cancel callback and the
// completions may run on any thread). Awaited on a strand, as every task of
// AsyncRuntime is.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "core/result.h"
#include "protocol/auth.h"
#include "protocol/message_bytes.h"

namespace tolvek_protocol {

namespace detail {
class AsyncCallState;
// What a call answers when its task was cancelled before it began: the
// library's own CANCELLED, with nothing sent.
grpc::Status cancelled_early();
}  // namespace detail

// Runs `op` with the runtime's usual throw at a cancelled co_await turned
// off: a cancelled call then still ends, inside `op`, with the library's
// answer (CANCELLED) instead of leaving a library operation behind.
template <class T>
asio::awaitable<T> to_the_end(asio::awaitable<T> op) {
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_await asio::this_coro::throw_if_cancelled(throws);
  } else {
    T value = co_await std::move(op);
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return value;
  }
}

// Cancels one call from any thread, as the task awaiting it would, for a
// party that is not that task (a watchdog on a clock, say): the call ends
// promptly and its reader is answered CANCELLED. Copyable; refers to the
// call without keeping it alive, so once the call has ended, or is gone,
// cancelling does nothing.
class CallCanceller {
 public:
  CallCanceller() = default;
  void cancel() const;

 private:
  friend class AsyncRawCall;
  explicit CallCanceller(std::weak_ptr<detail::AsyncCallState> state) : state_(std::move(state)) {}
  std::weak_ptr<detail::AsyncCallState> state_;
};

class AsyncRawCall {
 public:
  using Next = tolvek_core::Result<std::optional<grpc::ByteBuffer>, grpc::Status>;

  // Starts a call of `method` with `request` (serialize_request), sent
  // with the client's close. Does not wait: the start and the write are in
  // flight on return, and a call that cannot begin answers its status at
  // its first read (the server's status and the read that finds the end
  // reach the reader together, one resumption). Fails without sending
  // anything when the interceptor refuses the call.
  static asio::awaitable<tolvek_core::Result<std::unique_ptr<AsyncRawCall>, grpc::Status>> async_start(
      std::shared_ptr<grpc::Channel> channel, std::string method, TokenInterceptor interceptor,
      grpc::ByteBuffer request);

  AsyncRawCall(const AsyncRawCall&) = delete;
  AsyncRawCall& operator=(const AsyncRawCall&) = delete;
  ~AsyncRawCall();

  // The next message, none once the server ended the call with OK, or the
  // status that ended it. After the end, every later call answers the same.
  asio::awaitable<Next> async_next();

  // What `async_next` would answer without waiting, when it has already
  // arrived; otherwise none, and the read stays in flight.
  std::optional<Next> next_ready();

  // Starts the next read when none is in flight, so that the message can
  // arrive while the caller does other work; `async_next` or `next_ready`
  // then answers it. Does not wait.
  void start_read();

  // Ends the call early with `status`, which every later `async_next`
  // answers. Does not wait: the library's end of the call is left to its
  // completions.
  void fail(grpc::Status status);

  // True once the call has ended with the server's status alone: no
  // response headers and no message came before it, so the server refused
  // the call rather than failing a stream it had begun. A call that could
  // not begin at all counts as refused too. A status the client made itself
  // (a message over the limit or that did not parse) is never a refusal.
  bool refused();

  // Every call reads one message past the one its reader is about to
  // take, on the completion driver's thread, so that the read that finds
  // the end, and the finish, are mostly done when the reader asks. This
  // lets it read up to a few messages ahead instead, so that messages
  // already arrived are collected back to back. Either way `async_next`
  // and `next_ready` answer them one by one, in order, each with the same
  // outcome as without reading ahead. Costs that many messages of memory;
  // reading stops after a message over the receive limit, so only the last
  // of them can be over it. Before the first read.
  void read_ahead();

  // A handle that cancels this call from any thread (CallCanceller).
  CallCanceller canceller() const;

 private:
  AsyncRawCall() = default;
  // The call set up to start (no I/O).
  static std::unique_ptr<AsyncRawCall> prepare(const std::shared_ptr<grpc::Channel>& channel,
                                               const std::string& method, const Metadata& metadata);
  // The coroutine behind async_next.
  static asio::awaitable<Next> next_inner(AsyncRawCall* self);
  // The outcome of the read that just completed: a message, or the end.
  std::optional<Next> on_completed(bool ok);
  Next outcome() const;

  std::shared_ptr<detail::AsyncCallState> state_;
  bool reading_ = false;  // a read started, its outcome not yet taken
  bool started_ = false;
  bool finished_ = false;
  bool received_ = false;       // a message arrived
  bool client_failed_ = false;  // ended by `fail`
  std::optional<grpc::Status> final_;
};

// A unary call: the one response message of `method`, parsed into
// `*response`. The server ending the call with OK but no message is INTERNAL
// "Missing response message."; a message followed by an error status is
// that error; further messages are no answers, but one over the limit still
// fails the call. Not built on AsyncRawCall: its operations are in flight
// together from the start, so the caller is mostly resumed once
// (async_unary_call.cc).
asio::awaitable<grpc::Status> async_unary_call(std::shared_ptr<grpc::Channel> channel, std::string method,
                                               TokenInterceptor interceptor, grpc::ByteBuffer request,
                                               std::shared_ptr<google::protobuf::Message> response);

template <class Response>
asio::awaitable<tolvek_core::Result<Response, grpc::Status>> async_unary_call(
    std::shared_ptr<grpc::Channel> channel, std::string method, TokenInterceptor interceptor,
    grpc::ByteBuffer request) {
  auto response = std::make_shared<Response>();
  grpc::Status status = co_await async_unary_call(std::move(channel), std::move(method),
                                                  std::move(interceptor), std::move(request), response);
  if (!status.ok()) co_return tolvek_core::Err{std::move(status)};
  co_return std::move(*response);
}

}  // namespace tolvek_protocol
