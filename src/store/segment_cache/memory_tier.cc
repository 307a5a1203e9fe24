/*
 * Keeps a map of blobs, a recency list and a byte total in step: get and insert put an entry at
 * the back, and replacement, eviction and removal go through erase, which updates all three.
 */
#include "store/segment_cache/memory_tier.h"

namespace tolvek_store {

std::optional<tolvek_core::SharedBytes> MemoryTier::get(const BlobId& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  // splice relinks the node without invalidating iterators, so `position` stays correct.
  lru_.splice(lru_.end(), lru_, it->second.position);
  return it->second.bytes;
}

bool MemoryTier::insert(const BlobId& id, tolvek_core::SharedBytes bytes) {
  const std::uint64_t len = bytes.size();
  if (capacity_ == 0 || len > capacity_) return false;
  // The old size must leave the total first: replacing 6 bytes with 7 at capacity 10 would
  // otherwise count 13 and evict needlessly.
  if (auto old = entries_.find(id); old != entries_.end()) erase(old);
  auto [it, inserted] = entries_.emplace(id, Slot{std::move(bytes), {}});
  (void)inserted;
  it->second.position = lru_.insert(lru_.end(), &it->first);
  bytes_ += len;
  // The new entry fits and sits at the back, so it is never its own victim.
  while (bytes_ > capacity_) erase(entries_.find(*lru_.front()));
  return true;
}

bool MemoryTier::remove(const BlobId& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  erase(it);
  return true;
}

std::vector<BlobId> MemoryTier::order() const {
  std::vector<BlobId> out;
  out.reserve(lru_.size());
  for (const BlobId* id : lru_) out.push_back(*id);
  return out;
}

void MemoryTier::erase(std::unordered_map<BlobId, Slot>::iterator it) {
  // The map entry goes last, because the size and list position are read from it.
  bytes_ -= it->second.bytes.size();
  lru_.erase(it->second.position);
  entries_.erase(it);
}

}  // namespace tolvek_store
