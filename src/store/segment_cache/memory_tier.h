// MemoryTier: the segment cache's in-memory blobs, least recently used
// first out.
//
// Each entry costs exactly its byte length; after an insertion the total is
// never above the capacity, and a blob larger than the capacity (or any
// blob, at capacity 0) is never kept. A hit moves the entry to the back of
// the order. Lookups, refreshes and removals are O(1): the order is a list
// of pointers to the map's keys, which stay put while their entry lives.
//
// Ownership: holds a reference to each blob's shared buffer. Thread-safety:
// none; the cache guards it with its `memory` mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/shared_bytes.h"
#include "store/blob_id.h"

namespace tolvek_store {

class MemoryTier {
 public:
  explicit MemoryTier(std::uint64_t capacity) : capacity_(capacity) {}
  MemoryTier(const MemoryTier&) = delete;
  MemoryTier& operator=(const MemoryTier&) = delete;

  // The bytes, moving the id to the back of the order; none on a miss.
  std::optional<tolvek_core::SharedBytes> get(const BlobId& id);
  // Stores (or replaces) the entry at the back, then drops entries from the
  // front while the total exceeds the capacity. Returns false, keeping
  // nothing, when the blob can never fit.
  bool insert(const BlobId& id, tolvek_core::SharedBytes bytes);
  // True when the id was present.
  bool remove(const BlobId& id);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t bytes() const { return bytes_; }
  std::size_t entries() const { return entries_.size(); }
  // Ids from least to most recently used.
  std::vector<BlobId> order() const;

 private:
  struct Slot {
    tolvek_core::SharedBytes bytes;
    std::list<const BlobId*>::iterator position;
  };

  void erase(std::unordered_map<BlobId, Slot>::iterator it);

  std::uint64_t capacity_;
  std::uint64_t bytes_ = 0;
  std::unordered_map<BlobId, Slot> entries_;
  std::list<const BlobId*> lru_;  // front = least recently used
};

}  // namespace tolvek_store
