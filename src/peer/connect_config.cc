/*
 * Fills in connection settings and works out how long a silent heartbeat is tolerated. Both
 * storage setters consume the record they are called on and write storage and segment_cache
 * together, so the cache record matches the storage in place.
 */
#include "peer/connect_config.h"

#include <limits>

#include "peer/segment_cached.h"
#include "store/segment_cache.h"

namespace tolvek_peer {

ConnectConfig ConnectConfig::make(std::string endpoint, std::string database) {
  ConnectConfig config;
  config.endpoints.push_back(std::move(endpoint));
  config.database = std::move(database);
  return config;
}

ConnectConfig ConnectConfig::with_storage(std::shared_ptr<PeerStorage> attached) && {
  storage = std::move(attached);
  segment_cache.reset();
  return std::move(*this);
}

tolvek_core::Result<ConnectConfig, tolvek_store::IoError> ConnectConfig::with_storage_cache(
    std::shared_ptr<PeerStorage> attached, const tolvek_store::SegmentCacheConfig& settings,
    tolvek_runtime::Env env, std::optional<tolvek_runtime::OneshotSender<std::monostate>> closed) && {
  // Whatever happens, this record and `attached` end here (moved or released).
  ConnectConfig config = std::move(*this);
  // A failed open returns from here, and the locals and by-value arguments are destroyed with it.
  TOLVEK_TRY(auto cache, tolvek_store::SegmentCache::open(settings, std::move(env)));
  if (closed) cache->notify_closed(std::move(*closed));
  // Read from the cache before the next line moves it into the storage.
  SegmentCacheAttachment attachment{cache->metrics(), settings.capacity_bytes, settings.memory_bytes};
  config.storage = std::make_shared<CachedPeerStorage>(std::move(cache), std::move(attached));
  config.segment_cache = std::move(attachment);
  return config;
}

std::optional<DeadlineMillis> heartbeat_deadline(const ConnectConfig& config,
                                                 std::uint64_t heartbeat_interval_ms) {
  if (config.heartbeat_timeout) {
    // A negative override becomes 0; cast directly to unsigned, -1 would wrap to the largest
    // value.
    auto ms = config.heartbeat_timeout->count();
    return DeadlineMillis(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
  }
  if (heartbeat_interval_ms == 0) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Compared by division because the product itself could wrap; 5000 passes and gives 15000.
  if (heartbeat_interval_ms > kMax / 3) return DeadlineMillis(kMax);
  return DeadlineMillis(heartbeat_interval_ms * 3);
}

}  // namespace tolvek_peer
