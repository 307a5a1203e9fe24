#include "protocol/clients.h"

namespace tolvek_protocol {

using tolvek_runtime::CancelToken;

// Each operation serializes the request now; the coroutine owns copies of
// everything else.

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
