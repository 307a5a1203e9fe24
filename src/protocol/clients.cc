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

}  // namespace tolvek_protocol
