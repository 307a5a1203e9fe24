#include "store/segment_cache_config.h"

#include <chrono>

namespace tolvek_store {

tolvek_core::Result<void, IoError> check(const SegmentCacheConfig& config) {
  if (config.capacity_bytes == 0) {
    return tolvek_core::Err{IoError::with_kind(IoErrorKind::InvalidInput, "cache capacity must be non-zero")};
  }
  if (config.memory_bytes > config.capacity_bytes) {
    return tolvek_core::Err{
        IoError::with_kind(IoErrorKind::InvalidInput, "memory cache exceeds total capacity")};
  }
  return {};
}

std::uint64_t system_wall_clock_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace tolvek_store
