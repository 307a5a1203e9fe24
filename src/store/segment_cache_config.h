// SegmentCacheConfig: what a caller chooses when opening a segment cache.
// What the cache runs on (file system, events, wall clock) is the
// environment handed to `SegmentCache::open` (runtime/env.h).
//
// Plain value types; any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.h"
#include "store/io_error.h"

namespace tolvek_store {

struct SegmentCacheConfig {
  std::filesystem::path directory;   // created if absent
  std::uint64_t capacity_bytes = 0;  // disk tier; must be non-zero
  std::uint64_t memory_bytes = 0;    // memory tier; at most capacity_bytes
  // Awaited requests' admissions waiting for the background admitter to
  // write them: past this many bytes (disk cost) further ones are skipped,
  // so a reader faster than the disk never piles up buffers. One admission
  // is always let in, however large.
  std::uint64_t admission_queue_bytes = 64ull << 20;
};

// Fails with kind InvalidInput: "cache capacity must be non-zero" or
// "memory cache exceeds total capacity" (equal is allowed).
tolvek_core::Result<void, IoError> check(const SegmentCacheConfig& config);

}  // namespace tolvek_store
