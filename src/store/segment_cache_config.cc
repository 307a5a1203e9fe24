/*
 * Checks the two cache sizes and reports the first rule that is broken.
 */
#include "store/segment_cache_config.h"

namespace tolvek_store {

tolvek_core::Result<void, IoError> check(const SegmentCacheConfig& config) {
  // Tested first, so zero capacity with non-zero memory reports the capacity message.
  if (config.capacity_bytes == 0) {
    return tolvek_core::Err{IoError::with_kind(IoErrorKind::InvalidInput, "cache capacity must be non-zero")};
  }
  if (config.memory_bytes > config.capacity_bytes) {
    return tolvek_core::Err{
        IoError::with_kind(IoErrorKind::InvalidInput, "memory cache exceeds total capacity")};
  }
  return {};
}

}  // namespace tolvek_store
