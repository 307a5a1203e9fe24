// AsyncServerStream<T>: the messages of a server-streaming call, one by
// one, as awaitables.
//
// `async_next` suspends until the next message arrives, the server ends the
// stream (none) or the call fails (its status). A message that does not
// parse as T fails the stream with INTERNAL; it never reads as the end of
// the stream. Once ended or failed, every later `async_next` answers the
// same.
//
// Cancellation: the awaiting task's cancellation or the stream's canceller
// cancels the call (see AsyncRawCall); an awaited `async_next` then answers
// CANCELLED. Dropping
// the stream cancels an unfinished call without waiting.
//
// Ownership: owns its call. Movable; one coroutine at a time (the canceller
// from any thread).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <grpcpp/support/status.h>
#include <asio/awaitable.hpp>

#include "core/result.h"
#include "protocol/async_call.h"
#include "protocol/message_bytes.h"

namespace tolvek_protocol {

template <class T>
class AsyncServerStream {
 public:
  using Item = tolvek_core::Result<std::optional<T>, grpc::Status>;

  explicit AsyncServerStream(std::unique_ptr<AsyncRawCall> call) : call_(std::move(call)) {}

  asio::awaitable<Item> async_next() { return next_of(this); }

  // What `async_next` would answer, when a message or the stream's end has
  // already arrived; none, without waiting, when not.
  std::optional<Item> next_ready() {
    auto bytes = call_->next_ready();
    if (!bytes) return std::nullopt;
    return parsed(std::move(*bytes));
  }

  // See AsyncRawCall::start_read.
  void start_read() { call_->start_read(); }

  // True once the stream has ended with the server's status alone: the
  // server refused the call (see AsyncRawCall::refused).
  bool refused() { return call_->refused(); }

  // See AsyncRawCall::read_ahead: before the first read.
  void read_ahead() { call_->read_ahead(); }

  // A handle that cancels the stream's call from any thread; an awaited
  // `async_next` then answers CANCELLED (see CallCanceller).
  CallCanceller canceller() const { return call_->canceller(); }

 private:
  static asio::awaitable<Item> next_of(AsyncServerStream* self) {
    // Not inside the argument list: GCC 12 lays out the frame wrongly then.
    AsyncRawCall::Next bytes = co_await self->call_->async_next();
    co_return self->parsed(std::move(bytes));
  }

  // A message that does not parse fails the call with parse_message's
  // status, so that every later read answers it too.
  Item parsed(AsyncRawCall::Next bytes) {
    if (!bytes.ok()) return tolvek_core::Err{std::move(bytes).error()};
    if (!bytes->has_value()) return std::optional<T>();
    T message;
    grpc::Status status = parse_message(**bytes, message);
    if (!status.ok()) {
      call_->fail(status);
      return tolvek_core::Err{std::move(status)};
    }
    return std::optional<T>(std::move(message));
  }

  std::unique_ptr<AsyncRawCall> call_;
};

// Starts a server-streaming call of `method`.
template <class Item>
asio::awaitable<tolvek_core::Result<AsyncServerStream<Item>, grpc::Status>> async_stream_call(
    std::shared_ptr<grpc::Channel> channel, std::string method, TokenInterceptor interceptor,
    grpc::ByteBuffer request) {
  auto call = co_await AsyncRawCall::async_start(std::move(channel), std::move(method),
                                                 std::move(interceptor), std::move(request));
  if (!call.ok()) co_return tolvek_core::Err{std::move(call).error()};
  co_return AsyncServerStream<Item>(std::move(call).value());
}

}  // namespace tolvek_protocol
