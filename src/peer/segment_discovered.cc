#include "peer/segment_discovered.h"

namespace tolvek_peer {

PeerStorage::BlobResult DiscoveredPeerStorage::get_blob(const tolvek_store::BlobId& id,
                                                        const tolvek_runtime::CancelToken& cancel) const {
  return store_.get(id, cancel);
}

PeerStorage::BlobResult DiscoveredPeerStorage::get_peer_root(
    std::string_view name, const tolvek_runtime::CancelToken& cancel) const {
  return store_.get_root(name, cancel);
}

}  // namespace tolvek_peer
