// DiscoveredPeerStorage: the bottom of every peer storage chain; reads
// through the store that storage discovery opened (the file-system store
// or the PostgreSQL store) and returns its answers unchanged, the store's
// own digest check included.
//
// Ownership: owns the DiscoveredStore. Immutable; any thread, concurrent
// calls allowed (as the store allows them).
#pragma once

#include "peer/peer_storage.h"
#include "store/discovered_store.h"

namespace tolvek_peer {

class DiscoveredPeerStorage final : public PeerStorage {
 public:
  explicit DiscoveredPeerStorage(tolvek_store::discovery::DiscoveredStore store) : store_(std::move(store)) {}

  asio::awaitable<BlobResult> async_get_blob(tolvek_store::BlobId id) const override;
  asio::awaitable<BlobResult> async_get_peer_root(std::string name) const override;

  // Both stores check every blob they read against its id.
  bool verifies_blob_ids() const override { return true; }

  const tolvek_store::discovery::DiscoveredStore& store() const { return store_; }

 private:
  tolvek_store::discovery::DiscoveredStore store_;
};

}  // namespace tolvek_peer
