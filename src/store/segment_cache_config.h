// SegmentCacheConfig: what a caller chooses when opening a segment cache,
// and SegmentCacheEnv: what the cache runs on (file system, event sink,
// wall clock, runtime), replaceable in tests.
//
// Plain value types; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/result.h"
#include "store/event_sink.h"
#include "store/io_error.h"
#include "store/segment_cache/fs.h"

namespace tolvek_runtime {
class Runtime;
}

namespace tolvek_store {

struct SegmentCacheConfig {
  std::filesystem::path directory;   // created if absent
  std::uint64_t capacity_bytes = 0;  // disk tier; must be non-zero
  std::uint64_t memory_bytes = 0;    // memory tier; at most capacity_bytes
};

// Fails with kind InvalidInput: "cache capacity must be non-zero" or
// "memory cache exceeds total capacity" (equal is allowed).
tolvek_core::Result<void, IoError> check(const SegmentCacheConfig& config);

// Nanoseconds since the Unix epoch by the system's wall clock, 0 before it.
std::uint64_t system_wall_clock_nanos();

struct SegmentCacheEnv {
  std::shared_ptr<const CacheFs> fs = CacheFs::real();
  std::shared_ptr<EventSink> events = default_event_sink();
  // Names quarantined indexes (index.corrupt-<n>).
  std::function<std::uint64_t()> wall_clock_nanos = system_wall_clock_nanos;
  // Where object files are read; null means the process-wide runtime.
  tolvek_runtime::Runtime* runtime = nullptr;
};

}  // namespace tolvek_store
