#include "peer/segment_discovered.h"

#include "runtime/async_block_on.h"

namespace tolvek_peer {

PeerStorage::BlobResult DiscoveredPeerStorage::get_blob(const tolvek_store::BlobId& id,
                                                        const tolvek_runtime::CancelToken& cancel) const {
  return tolvek_runtime::block_on(store_.async_get(id, cancel)).value();
}

PeerStorage::BlobResult DiscoveredPeerStorage::get_peer_root(
    std::string_view name, const tolvek_runtime::CancelToken& cancel) const {
  return tolvek_runtime::block_on(store_.async_get_root(std::string(name), cancel)).value();
}

}  // namespace tolvek_peer

namespace tolvek_peer {

asio::awaitable<PeerStorage::BlobResult> DiscoveredPeerStorage::async_get_blob(
    tolvek_store::BlobId id, tolvek_runtime::CancelToken cancel) const {
  co_return co_await store_.async_get(std::move(id), std::move(cancel));
}

asio::awaitable<PeerStorage::BlobResult> DiscoveredPeerStorage::async_get_peer_root(
    std::string name, tolvek_runtime::CancelToken cancel) const {
  co_return co_await store_.async_get_root(std::move(name), std::move(cancel));
}

}  // namespace tolvek_peer
