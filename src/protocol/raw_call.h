// RawCall: one call of the protocol clients, unary or server-streaming, with
// the received messages handed out as raw bytes.
//
// Every method runs the same way: the interceptor adds its metadata, the one
// request message is sent and the client's side closed, then messages are
// read until the server ends the call. Reading raw bytes rather than parsed
// messages lets the clients tell a message that does not parse (an error)
// from the end of a stream, and a unary call the server ends with OK but no
// message from one the server refused.
//
// Limits: a received message over 4 MiB fails the call with OUT_OF_RANGE; a
// RESOURCE_EXHAUSTED that the server itself sends keeps its code (see
// receive_limit.h; the channel must carry client_channel_arguments()).
//
// Cancellation: cancelling the token given to `start` cancels the call in
// flight (ClientContext::TryCancel); a blocked `next` then returns CANCELLED
// promptly.
//
// Ownership: owns its client context, completion queue and call; destroying
// an unfinished call cancels it and waits for the library to release it.
// Thread-safety: one thread at a time (the cancel callback may run on any).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "core/result.h"
#include "protocol/auth.h"
#include "protocol/receive_limit.h"
#include "runtime/cancel.h"

namespace tolvek_protocol {

class RawCall {
 public:
  // Starts a call of `method` with `request`. Fails without sending anything
  // when the interceptor refuses the call.
  static tolvek_core::Result<std::unique_ptr<RawCall>, grpc::Status> start(
      const std::shared_ptr<grpc::Channel>& channel, std::string_view method,
      const TokenInterceptor& interceptor, const google::protobuf::MessageLite& request,
      const tolvek_runtime::CancelToken& cancel);

  RawCall(const RawCall&) = delete;
  RawCall& operator=(const RawCall&) = delete;
  ~RawCall();

  // The next message, none once the server ended the call with OK, or the
  // status that ended it. After the end, every later call answers the same.
  tolvek_core::Result<std::optional<grpc::ByteBuffer>, grpc::Status> next();

  // What `next` would answer, when it can answer without waiting: a message
  // (or the call's end) that has already arrived. Otherwise none, and the
  // read stays in flight for the next `next` or `next_ready`.
  std::optional<tolvek_core::Result<std::optional<grpc::ByteBuffer>, grpc::Status>> next_ready();

  // Ends the call early with `status`, which every later `next` answers
  // (a message that did not parse, for example).
  void fail(grpc::Status status);

  // True once the call has ended with the server's status alone: no
  // response headers and no message came before it, so the server refused
  // the call rather than failing a stream it had begun. A call that could
  // not begin at all counts as refused too. A status the client made itself
  // (a message over the limit or that did not parse) is never a refusal.
  bool refused();

 private:
  RawCall() = default;
  bool wait();  // the outcome of the one operation in flight
  void finish();
  void start_read();
  tolvek_core::Result<std::optional<grpc::ByteBuffer>, grpc::Status> complete_read(bool ok);
  // Waits out a read still in flight (the call cancelled first), so that
  // Finish is never in flight beside it.
  void settle_read();
  tolvek_core::Result<std::optional<grpc::ByteBuffer>, grpc::Status> outcome() const;

  grpc::ClientContext context_;
  grpc::CompletionQueue queue_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool finished_ = false;
  bool started_ = false;
  bool received_ = false;      // a message arrived
  bool start_failed_ = false;  // the call could not begin
  grpc::ByteBuffer read_buffer_;
  bool read_pending_ = false;  // a Read is in flight
  std::optional<grpc::Status> final_;
  tolvek_runtime::CancelRegistration on_cancel_;
};

// A unary call: the one response message of `method`, parsed into
// `response`. Fails with INTERNAL "Missing response message." when the server
// ends the call with OK but sends no message.
grpc::Status unary_call(const std::shared_ptr<grpc::Channel>& channel, std::string_view method,
                        const TokenInterceptor& interceptor, const google::protobuf::MessageLite& request,
                        google::protobuf::Message& response, const tolvek_runtime::CancelToken& cancel);

// The one request message of a call, as the bytes sent.
grpc::ByteBuffer serialize_request(const google::protobuf::MessageLite& message);

// True when the call of `context`, ended, ended trailers-only: the server's
// status without response headers (see RawCall::refused).
bool ended_trailers_only(grpc::ClientContext& context);

// Parses `bytes` into `message`; INTERNAL "Failed to parse the response
// message." when they do not parse. A known field that arrives with the wrong
// wire type makes the message undecodable too (the protobuf library itself
// would keep it as an unknown field).
grpc::Status parse_message(grpc::ByteBuffer& bytes, google::protobuf::Message& message);

// One read of a server stream as a message T: the call's failure, the end
// of the stream (none), or the message. A message that does not parse fails
// `call` with parse_message's status (so every later read answers it too) and
// answers that status; it never reads as the end of the stream. `Call` is
// RawCall or AsyncRawCall.
template <class T, class Call>
tolvek_core::Result<std::optional<T>, grpc::Status> parse_stream_read(
    Call& call, tolvek_core::Result<std::optional<grpc::ByteBuffer>, grpc::Status> bytes) {
  if (!bytes.ok()) return tolvek_core::Err{std::move(bytes).error()};
  if (!bytes->has_value()) return std::optional<T>();
  T message;
  grpc::Status status = parse_message(**bytes, message);
  if (!status.ok()) {
    call.fail(status);
    return tolvek_core::Err{std::move(status)};
  }
  return std::optional<T>(std::move(message));
}

}  // namespace tolvek_protocol
