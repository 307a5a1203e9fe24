// The bytes of one call of the protocol clients: the one request message as
// it is sent, a received message parsed from the raw bytes the calls read,
// and whether an ended call was refused by the server.
//
// The calls (async_call.h) read messages as raw bytes rather than parsed
// ones, so that the clients can tell a message that does not parse (an
// error) from the end of a stream, and a unary call the server ends with OK
// but no message from one the server refused.
//
// Thread-safety: free functions on the caller's objects; no shared state.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace tolvek_protocol {

// The one request message of a call, as the bytes sent.
grpc::ByteBuffer serialize_request(const google::protobuf::MessageLite& message);

// True when the call of `context`, ended, ended trailers-only: the server's
// status without response headers (see AsyncRawCall::refused).
bool ended_trailers_only(grpc::ClientContext& context);

// Parses `bytes` into `message`; INTERNAL "Failed to parse the response
// message." when they do not parse. A known field that arrives with the wrong
// wire type makes the message undecodable too (the protobuf library itself
// would keep it as an unknown field).
grpc::Status parse_message(grpc::ByteBuffer& bytes, google::protobuf::Message& message);

}  // namespace tolvek_protocol
