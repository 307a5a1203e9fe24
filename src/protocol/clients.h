// CatalogClient, TransactorClient, PeerServerClient: the clients of the three
// tolvek.v1 services, as awaitables for coroutines of the asynchronous
// runtime (see async_call.h): no thread is held while a call waits.
//
// Each operation sends its request, with the metadata the TokenInterceptor
// adds, to the method's path. A unary operation answers the response message;
// a server-streaming one answers an AsyncServerStream. Failures are gRPC
// statuses: the server's, the interceptor's INTERNAL "token is not valid
// metadata" (nothing is sent), INTERNAL "Missing response message." for a
// unary call the server ends with OK but no message, OUT_OF_RANGE for a
// received message over 4 MiB, INTERNAL for a message that does not parse,
// CANCELLED when the call is cancelled, and the library's UNAVAILABLE when
// the channel cannot carry the call.
//
// Cancellation: cancelling the awaiting task cancels the call in flight
// promptly (a stream's call also through its canceller); a task already
// cancelled sends nothing. An operation takes the request by value and
// serializes it at once.
//
// Ownership: a client shares its channel; copies are cheap and share it too.
// Thread-safety: clients are immutable; any number of tasks may call one
// concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "core/result.h"
#include "protocol/async_call.h"
#include "protocol/async_server_stream.h"
#include "protocol/auth.h"
#include "protocol/grpc_library.h"
#include "protocol/pb.h"

namespace tolvek_protocol {

template <class T>
using CallResult = tolvek_core::Result<T, grpc::Status>;

// What the three clients share: the channel and the interceptor.
class ClientBase {
 public:
  ClientBase(std::shared_ptr<grpc::Channel> channel, TokenInterceptor interceptor)
      : channel_(std::move(channel)), interceptor_(std::move(interceptor)) {
    keep_grpc_initialized();
  }

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  const TokenInterceptor& interceptor() const { return interceptor_; }

 protected:
  template <class Response>
  asio::awaitable<CallResult<Response>> async_unary(std::string_view method,
                                                    const google::protobuf::MessageLite& request) const {
    return async_unary_call<Response>(channel_, std::string(method), interceptor_,
                                      serialize_request(request));
  }

  template <class Item>
  asio::awaitable<CallResult<AsyncServerStream<Item>>> async_stream(
      std::string_view method, const google::protobuf::MessageLite& request) const {
    return async_stream_call<Item>(channel_, std::string(method), interceptor_, serialize_request(request));
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  TokenInterceptor interceptor_;
};

class CatalogClient : public ClientBase {
 public:
  using ClientBase::ClientBase;

  asio::awaitable<CallResult<pb::GetStorageInfoResponse>> async_get_storage_info(
      pb::GetStorageInfoRequest request) const;
};

class TransactorClient : public ClientBase {
 public:
  using ClientBase::ClientBase;

  asio::awaitable<CallResult<AsyncServerStream<pb::SubscribeItem>>> async_subscribe(
      pb::SubscribeRequest request) const;
  asio::awaitable<CallResult<pb::SyncResponse>> async_sync(pb::SyncRequest request) const;
  asio::awaitable<CallResult<pb::TransactResponse>> async_transact(pb::TransactRequest request) const;
};

class PeerServerClient : public ClientBase {
 public:
  using ClientBase::ClientBase;

  asio::awaitable<CallResult<pb::TransactResponse>> async_transact(pb::TransactRequest request) const;
  asio::awaitable<CallResult<pb::PullResponse>> async_pull(pb::PullRequest request) const;
  asio::awaitable<CallResult<AsyncServerStream<pb::QueryResultChunk>>> async_query(
      pb::QueryRequest request) const;
  asio::awaitable<CallResult<pb::DbStatsResponse>> async_db_stats(pb::DbStatsRequest request) const;
  asio::awaitable<CallResult<AsyncServerStream<pb::DatomChunk>>> async_datoms(
      pb::DatomsRequest request) const;
};

}  // namespace tolvek_protocol
