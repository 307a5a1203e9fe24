// SegmentCache: a read-through cache of immutable blobs with a memory tier
// (shared buffers, least recently used out) and a disk tier (files in a
// cache directory kept across runs, see segment_cache/disk_tier.h).
//
// `get_or_load` looks in memory, then on disk, and only then loads the blob
// through a SegmentReader. Concurrent misses for one id share a single load
// (a flight): the first request loads, the others wait for its outcome and
// are served from it; an error or an abandoned load is not shared, the next
// request in line loads itself. Loaded bytes are verified against the id
// before either tier stores them; errors and absence are never cached. No
// disk-tier failure after opening reaches the caller: a bad object is a
// miss (and discarded), a failed admission is counted and reported as a
// warning event.
//
// Environment: the cache reaches files, the wall clock, the blocking pool
// and the event sink only through the Env it was opened with.
//
// Ownership: the cache owns both tiers and the directory's LOCK; destroying
// it writes the disk index one last time and releases the directory. It
// must outlive every call into it. Returned buffers are shared and
// immutable and may outlive the cache.
//
// Thread-safety: every method may be called concurrently from any thread.
// Locks: `disk_mu_`, `memory_mu_`, `flights_mu_` and each flight's outcome
// mutex are held only for short steps, never across a wait; the only
// nesting is disk before memory (an admission's evictions leave memory).
// A flight's permit is held across its load, serialising requests for the
// same id only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "core/shared_bytes.h"
#include "runtime/cancel.h"
#include "runtime/env.h"
#include "store/blob_id.h"
#include "store/io_error.h"
#include "store/segment_cache/disk_tier.h"
#include "store/segment_cache/flight.h"
#include "store/segment_cache/memory_tier.h"
#include "store/segment_cache_config.h"
#include "store/segment_cache_metrics.h"
#include "store/segment_reader.h"
#include "store/store_error.h"

namespace tolvek_store {

class SegmentCache {
 public:
  using SharedBytes = tolvek_core::SharedBytes;

  // Checks the configuration, then opens the disk tier (directories, lock,
  // clearing tmp, reconciling, evicting down to capacity). Evictions made
  // while opening are not counted.
  static tolvek_core::Result<std::unique_ptr<SegmentCache>, IoError> open(const SegmentCacheConfig& config,
                                                                          tolvek_runtime::Env env = {});
  SegmentCache(const SegmentCache&) = delete;
  SegmentCache& operator=(const SegmentCache&) = delete;
  ~SegmentCache() = default;

  // The blob's verified bytes; none when the reader has no such blob; the
  // reader's error, StoreError::DigestMismatch (bytes that are not the
  // id's), or StoreError::BlockingTask when `cancel` fires while waiting.
  tolvek_core::Result<std::optional<SharedBytes>, StoreError> get_or_load(
      const BlobId& id, const SegmentReader& reader, const tolvek_runtime::CancelToken& cancel);

  std::optional<SharedBytes> memory_get(const BlobId& id);
  void memory_insert(const BlobId& id, SharedBytes bytes);
  void memory_remove(const BlobId& id);
  // Drops blobs the disk tier evicted from memory too, and counts them.
  void record_evictions(const std::vector<EvictedBlob>& evicted);

  // The verified bytes of the disk entry, or none (no entry, a corrupt one,
  // which is discarded, or `cancel` fired). Never fails.
  std::optional<SharedBytes> disk_get(const BlobId& id, const tolvek_runtime::CancelToken& cancel = {});
  // Stores verified bytes on disk, evicting as needed. Never fails;
  // failures are counted and raised as warning events.
  void disk_admit(const BlobId& id, const SharedBytes& bytes);

  const std::shared_ptr<SegmentCacheMetrics>& metrics() const { return metrics_; }
  std::uint64_t memory_capacity() const { return memory_capacity_; }

  // For tests and diagnostics: the memory tier's ids, least recent first,
  // and a copy of the disk index.
  std::vector<BlobId> memory_order();
  DiskIndex disk_index();

 private:
  SegmentCache(std::uint64_t memory_capacity, std::unique_ptr<DiskTier> disk, tolvek_runtime::Env env);

  // Steps 5-6 of a request holding the flight's permit.
  tolvek_core::Result<std::optional<SharedBytes>, StoreError> load(const BlobId& id,
                                                                   const SegmentReader& reader,
                                                                   Flight& flight,
                                                                   const tolvek_runtime::CancelToken& cancel);
  // The live flight for `id` (no permit: joined), or a new one whose permit
  // the caller already holds.
  struct FlightTicket {
    std::shared_ptr<Flight> flight;
    std::optional<tolvek_runtime::SemaphorePermit> permit;
  };
  FlightTicket join_or_create(const BlobId& id);
  void set_memory_gauges();  // memory_mu_ held
  void set_disk_gauges();    // disk_mu_ held

  const std::shared_ptr<SegmentCacheMetrics> metrics_;
  const std::uint64_t memory_capacity_;
  const tolvek_runtime::Env env_;

  std::mutex disk_mu_;  // before memory_mu_ when both are held
  std::unique_ptr<DiskTier> disk_;

  std::mutex memory_mu_;
  MemoryTier memory_;

  std::mutex flights_mu_;
  std::unordered_map<BlobId, std::weak_ptr<Flight>> flights_;
};

}  // namespace tolvek_store
