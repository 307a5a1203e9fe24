// SegmentCacheTestAccess: the segment cache's internal steps, for its tests
// and benchmarks only.
//
// A request's steps (memory lookup and insertion, disk read and admission,
// recording evictions) are private to SegmentCache; tests drive and observe
// them one at a time through this view, which the cache befriends. Nothing
// outside tests and benchmarks includes this header.
//
// Borrows the cache, which must outlive it. Each call takes the cache's
// locks as the cache itself would, so it may run concurrently with requests.
#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "store/segment_cache.h"
#include "store/segment_cache/disk_index.h"
#include "store/segment_cache/disk_tier.h"
#include "store/segment_cache/memory_tier.h"

namespace tolvek_store {

class SegmentCacheTestAccess {
 public:
  using SharedBytes = tolvek_core::SharedBytes;

  explicit SegmentCacheTestAccess(SegmentCache& cache) : cache_(cache) {}

  std::optional<SharedBytes> memory_get(const BlobId& id) { return cache_.memory_get(id); }
  void memory_insert(const BlobId& id, SharedBytes bytes) { cache_.memory_insert(id, std::move(bytes)); }
  void memory_remove(const BlobId& id) { cache_.memory_remove(id); }
  // Drops blobs the disk tier evicted from memory too, and counts them.
  void record_evictions(const std::vector<EvictedBlob>& evicted) { cache_.record_evictions(evicted); }
  asio::awaitable<std::optional<SharedBytes>> async_disk_get(BlobId id) {
    return cache_.async_disk_get(std::move(id));
  }
  void disk_admit(const BlobId& id, const SharedBytes& bytes, bool durable = true) {
    cache_.disk_admit(id, bytes, durable);
  }

  // The memory tier's ids, least recent first.
  std::vector<BlobId> memory_order() {
    std::lock_guard lock(cache_.memory_mu_);
    return cache_.memory_->order();
  }
  // A copy of the disk index.
  DiskIndex disk_index() {
    std::lock_guard lock(cache_.disk_mu_);
    return cache_.disk_ ? cache_.disk_->index() : DiskIndex{};
  }

 private:
  SegmentCache& cache_;
};

}  // namespace tolvek_store
