#include "peer/segment_cached.h"

#include <cstdlib>

namespace tolvek_peer {

CachedPeerStorage::CachedPeerStorage(std::unique_ptr<tolvek_store::SegmentCache> cache,
                                     SharedPeerStorage inner)
    : cache_(std::move(cache)), inner_(std::move(inner)) {
  if (!cache_ || !inner_) std::abort();  // a programming error, not a storage failure
}

CachedPeerStorage::~CachedPeerStorage() { tolvek_store::SegmentCache::release(std::move(cache_)); }

asio::awaitable<PeerStorage::BlobResult> CachedPeerStorage::async_get_blob(tolvek_store::BlobId id) const {
  // Queued: a snapshot load reads hundreds of segments, and a durable
  // write of each (two flushes apiece) made it several times slower
  // through an empty cache than without one.
  co_return co_await cache_->async_get_or_load(std::move(id), *this,
                                               tolvek_store::SegmentCache::Admission::Queued);
}

asio::awaitable<PeerStorage::BlobResult> CachedPeerStorage::async_get_peer_root(std::string name) const {
  co_return co_await inner_->async_get_peer_root(std::move(name));
}

asio::awaitable<PeerStorage::BlobResult> CachedPeerStorage::async_read_segment(
    tolvek_store::BlobId id) const {
  co_return co_await inner_->async_get_blob(std::move(id));
}

}  // namespace tolvek_peer
