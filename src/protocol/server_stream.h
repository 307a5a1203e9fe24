// ServerStream<T>: the messages of a server-streaming call, one by one.
//
// `next` blocks until the next message arrives, the server ends the stream
// (none) or the call fails (its status). A message that does not parse as T
// fails the stream with INTERNAL; it never reads as the end of the stream.
// Once ended or failed, every later `next` answers the same.
//
// Cancellation: the token given when the call was made cancels it in flight;
// `next` then fails with CANCELLED. Dropping the stream cancels an unfinished
// call.
//
// Ownership: owns its call. Movable; one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <grpcpp/support/status.h>

#include "core/result.h"
#include "protocol/raw_call.h"

namespace tolvek_protocol {

template <class T>
class ServerStream {
 public:
  explicit ServerStream(std::unique_ptr<RawCall> call) : call_(std::move(call)) {}

  tolvek_core::Result<std::optional<T>, grpc::Status> next() { return parsed(call_->next()); }

  // What `next` would answer, when a message or the stream's end has
  // already arrived; none, without waiting, when not.
  std::optional<tolvek_core::Result<std::optional<T>, grpc::Status>> next_ready() {
    auto bytes = call_->next_ready();
    if (!bytes) return std::nullopt;
    return parsed(std::move(*bytes));
  }

  // True once the stream has ended with the server's status alone: the
  // server refused the call (see RawCall::refused).
  bool refused() { return call_->refused(); }

 private:
  tolvek_core::Result<std::optional<T>, grpc::Status> parsed(
      tolvek_core::Result<std::optional<grpc::ByteBuffer>, grpc::Status> bytes) {
    return parse_stream_read<T>(*call_, std::move(bytes));
  }

  std::unique_ptr<RawCall> call_;
};

}  // namespace tolvek_protocol
