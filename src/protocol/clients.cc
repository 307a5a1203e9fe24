/*
 * Binds each operation of the three clients to its path constant and message type, then hands the
 * request to ClientBase, which serializes it and starts a unary or streaming call. These functions
 * are plain functions, not coroutines: they return the awaitable without co_await, so the bytes
 * are made before the caller awaits. Turning one into a coroutine would delay serialization until
 * the first resume.
 */
#include "protocol/clients.h"

namespace tolvek_protocol {

// Each operation serializes the request now; the coroutine owns copies of
// everything else.

asio::awaitable<CallResult<pb::GetStorageInfoResponse>> CatalogClient::async_get_storage_info(
    pb::GetStorageInfoRequest request) const {
  return async_unary<pb::GetStorageInfoResponse>(path::kGetStorageInfo, request);
}

asio::awaitable<CallResult<AsyncServerStream<pb::SubscribeItem>>> TransactorClient::async_subscribe(
    pb::SubscribeRequest request) const {
  // The template argument is the type of one streamed item; the awaited result wraps it in an
  // AsyncServerStream.
  return async_stream<pb::SubscribeItem>(path::kSubscribe, request);
}

asio::awaitable<CallResult<pb::SyncResponse>> TransactorClient::async_sync(pb::SyncRequest request) const {
  return async_unary<pb::SyncResponse>(path::kSync, request);
}

asio::awaitable<CallResult<pb::TransactResponse>> TransactorClient::async_transact(
    pb::TransactRequest request) const {
  return async_unary<pb::TransactResponse>(path::kTransact, request);
}

asio::awaitable<CallResult<pb::TransactResponse>> PeerServerClient::async_transact(
    pb::TransactRequest request) const {
  // Same message types as TransactorClient::async_transact, so the compiler would not notice if
  // the two paths were swapped.
  return async_unary<pb::TransactResponse>(path::kPeerTransact, request);
}

asio::awaitable<CallResult<pb::PullResponse>> PeerServerClient::async_pull(pb::PullRequest request) const {
  return async_unary<pb::PullResponse>(path::kPull, request);
}

asio::awaitable<CallResult<AsyncServerStream<pb::QueryResultChunk>>> PeerServerClient::async_query(
    pb::QueryRequest request) const {
  return async_stream<pb::QueryResultChunk>(path::kQuery, request);
}

asio::awaitable<CallResult<pb::DbStatsResponse>> PeerServerClient::async_db_stats(
    pb::DbStatsRequest request) const {
  return async_unary<pb::DbStatsResponse>(path::kDbStats, request);
}

asio::awaitable<CallResult<AsyncServerStream<pb::DatomChunk>>> PeerServerClient::async_datoms(
    pb::DatomsRequest request) const {
  return async_stream<pb::DatomChunk>(path::kDatoms, request);
}

}  // namespace tolvek_protocol
