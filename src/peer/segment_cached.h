// CachedPeerStorage: the segment cache (store/segment_cache.h) in front of
// another PeerStorage, for blobs only; roots go straight to the storage
// below and are never cached.
//
// A blob read asks the cache, which looks in memory, then on disk, and on a
// miss of both loads the blob once (shared by concurrent readers of the
// same id) through this adapter's SegmentReader side, `async_read_segment`:
// the inner storage's async_get_blob, unchanged. What it loads is verified against
// the id (by the inner storage when it checks every blob it reads, as the
// stores do, else by the cache) and kept; errors and absence are never
// cached. Since
// this adapter sits below the encrypted one, the cache holds blobs exactly
// as stored (ciphertext for an encrypted database): decrypted bytes never
// reach the cache directory.
//
// Ownership: owns the cache (and with it the exclusive lock on the cache
// directory) and shares the inner storage; the cache is released with the
// last holder of this adapter: at once on any thread but a runtime worker,
// where its close (waiting for its background writes, persisting its
// index) becomes a task of the runtime. Thread-safety: any thread,
// concurrent calls allowed.
#pragma once

#include <memory>

#include "peer/peer_storage.h"
#include "store/segment_cache.h"
#include "store/segment_reader.h"

namespace tolvek_peer {

class CachedPeerStorage final : public PeerStorage, public tolvek_store::SegmentReader {
 public:
  // `cache` and `inner` must not be null.
  CachedPeerStorage(std::unique_ptr<tolvek_store::SegmentCache> cache, SharedPeerStorage inner);
  // Releases the cache without blocking a runtime worker (SegmentCache::release).
  ~CachedPeerStorage() override;

  // The cache's answer: its shared buffer (immutable, so the caller holds
  // it as its own), none, or the loader's StoreError unchanged. It comes
  // before a loaded blob is on disk: its admission is queued for the
  // cache's background admitter (SegmentCache::Admission::Queued).
  asio::awaitable<BlobResult> async_get_blob(tolvek_store::BlobId id) const override;
  asio::awaitable<BlobResult> async_get_peer_root(std::string name) const override;
  // The cache answers only verified bytes as stored.
  bool verifies_blob_ids() const override { return true; }

  // The loader the cache calls on a miss: the inner storage's
  // async_get_blob.
  asio::awaitable<BlobResult> async_read_segment(tolvek_store::BlobId id) const override;
  // Whether the inner storage verifies what it answers: then the cache
  // keeps its bytes without hashing them a second time.
  bool verifies_ids() const override { return inner_->verifies_blob_ids(); }

  tolvek_store::SegmentCache& cache() const { return *cache_; }
  const SharedPeerStorage& inner() const { return inner_; }

 private:
  std::unique_ptr<tolvek_store::SegmentCache> cache_;
  const SharedPeerStorage inner_;
};

}  // namespace tolvek_peer
