#include "peer/segment_cached.h"

#include <cstdlib>

namespace tolvek_peer {

CachedPeerStorage::CachedPeerStorage(std::unique_ptr<tolvek_store::SegmentCache> cache,
                                     SharedPeerStorage inner)
    : cache_(std::move(cache)), inner_(std::move(inner)) {
  if (!cache_ || !inner_) std::abort();  // a programming error, not a storage failure
}

PeerStorage::BlobResult CachedPeerStorage::get_blob(const tolvek_store::BlobId& id,
                                                    const tolvek_runtime::CancelToken& cancel) const {
  return cache_->get_or_load(id, *this, cancel);
}

PeerStorage::BlobResult CachedPeerStorage::get_peer_root(std::string_view name,
                                                         const tolvek_runtime::CancelToken& cancel) const {
  return inner_->get_peer_root(name, cancel);
}

PeerStorage::BlobResult CachedPeerStorage::read_segment(const tolvek_store::BlobId& id,
                                                        const tolvek_runtime::CancelToken& cancel) const {
  return inner_->get_blob(id, cancel);
}

}  // namespace tolvek_peer
