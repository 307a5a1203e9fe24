// SegmentCacheConfig: what a caller chooses when opening a segment cache.
// What the cache runs on (file system, events, wall clock, runtime) is the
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
};

// Fails with kind InvalidInput: "cache capacity must be non-zero" or
// "memory cache exceeds total capacity" (equal is allowed).
tolvek_core::Result<void, IoError> check(const SegmentCacheConfig& config);

}  // namespace tolvek_store
