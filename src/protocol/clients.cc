#include "protocol/clients.h"

namespace tolvek_protocol {

using tolvek_runtime::CancelToken;

CallResult<pb::GetStorageInfoResponse> CatalogClient::get_storage_info(
    const pb::GetStorageInfoRequest& request, const CancelToken& cancel) const {
  return unary<pb::GetStorageInfoResponse>(path::kGetStorageInfo, request, cancel);
}

CallResult<ServerStream<pb::SubscribeItem>> TransactorClient::subscribe(const pb::SubscribeRequest& request,
                                                                        const CancelToken& cancel) const {
  return stream<pb::SubscribeItem>(path::kSubscribe, request, cancel);
}

CallResult<pb::SyncResponse> TransactorClient::sync(const pb::SyncRequest& request,
                                                    const CancelToken& cancel) const {
  return unary<pb::SyncResponse>(path::kSync, request, cancel);
}

CallResult<pb::TransactResponse> TransactorClient::transact(const pb::TransactRequest& request,
                                                            const CancelToken& cancel) const {
  return unary<pb::TransactResponse>(path::kTransact, request, cancel);
}

CallResult<pb::TransactResponse> PeerServerClient::transact(const pb::TransactRequest& request,
                                                            const CancelToken& cancel) const {
  return unary<pb::TransactResponse>(path::kPeerTransact, request, cancel);
}

CallResult<pb::PullResponse> PeerServerClient::pull(const pb::PullRequest& request,
                                                    const CancelToken& cancel) const {
  return unary<pb::PullResponse>(path::kPull, request, cancel);
}

CallResult<ServerStream<pb::QueryResultChunk>> PeerServerClient::query(const pb::QueryRequest& request,
                                                                       const CancelToken& cancel) const {
  return stream<pb::QueryResultChunk>(path::kQuery, request, cancel);
}

CallResult<pb::DbStatsResponse> PeerServerClient::db_stats(const pb::DbStatsRequest& request,
                                                           const CancelToken& cancel) const {
  return unary<pb::DbStatsResponse>(path::kDbStats, request, cancel);
}

CallResult<ServerStream<pb::DatomChunk>> PeerServerClient::datoms(const pb::DatomsRequest& request,
                                                                  const CancelToken& cancel) const {
  return stream<pb::DatomChunk>(path::kDatoms, request, cancel);
}

// The awaitable forms serialize the request now; the coroutine owns
// copies of everything else.

asio::awaitable<CallResult<pb::GetStorageInfoResponse>> CatalogClient::async_get_storage_info(
    pb::GetStorageInfoRequest request, CancelToken cancel) const {
  return async_unary<pb::GetStorageInfoResponse>(path::kGetStorageInfo, request, std::move(cancel));
}

asio::awaitable<CallResult<AsyncServerStream<pb::SubscribeItem>>> TransactorClient::async_subscribe(
    pb::SubscribeRequest request, CancelToken cancel) const {
  return async_stream<pb::SubscribeItem>(path::kSubscribe, request, std::move(cancel));
}

asio::awaitable<CallResult<pb::SyncResponse>> TransactorClient::async_sync(pb::SyncRequest request,
                                                                           CancelToken cancel) const {
  return async_unary<pb::SyncResponse>(path::kSync, request, std::move(cancel));
}

asio::awaitable<CallResult<pb::TransactResponse>> TransactorClient::async_transact(
    pb::TransactRequest request, CancelToken cancel) const {
  return async_unary<pb::TransactResponse>(path::kTransact, request, std::move(cancel));
}

asio::awaitable<CallResult<pb::TransactResponse>> PeerServerClient::async_transact(
    pb::TransactRequest request, CancelToken cancel) const {
  return async_unary<pb::TransactResponse>(path::kPeerTransact, request, std::move(cancel));
}

asio::awaitable<CallResult<pb::PullResponse>> PeerServerClient::async_pull(pb::PullRequest request,
                                                                           CancelToken cancel) const {
  return async_unary<pb::PullResponse>(path::kPull, request, std::move(cancel));
}

asio::awaitable<CallResult<AsyncServerStream<pb::QueryResultChunk>>> PeerServerClient::async_query(
    pb::QueryRequest request, CancelToken cancel) const {
  return async_stream<pb::QueryResultChunk>(path::kQuery, request, std::move(cancel));
}

asio::awaitable<CallResult<pb::DbStatsResponse>> PeerServerClient::async_db_stats(pb::DbStatsRequest request,
                                                                                  CancelToken cancel) const {
  return async_unary<pb::DbStatsResponse>(path::kDbStats, request, std::move(cancel));
}

asio::awaitable<CallResult<AsyncServerStream<pb::DatomChunk>>> PeerServerClient::async_datoms(
    pb::DatomsRequest request, CancelToken cancel) const {
  return async_stream<pb::DatomChunk>(path::kDatoms, request, std::move(cancel));
}

}  // namespace tolvek_protocol
