/*
 * Each read moves its by-value id or name into the owned store's coroutine and passes absence and
 * errors up untranslated.
 */
#include "peer/segment_discovered.h"

namespace tolvek_peer {

asio::awaitable<PeerStorage::BlobResult> DiscoveredPeerStorage::async_get_blob(
    tolvek_store::BlobId id) const {
  co_return co_await store_.async_get(std::move(id));
}

asio::awaitable<PeerStorage::BlobResult> DiscoveredPeerStorage::async_get_peer_root(std::string name) const {
  co_return co_await store_.async_get_root(std::move(name));
}

}  // namespace tolvek_peer
