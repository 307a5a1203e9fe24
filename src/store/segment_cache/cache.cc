#include "store/segment_cache.h"

#include <string>
#include <utility>

#include "runtime/error.h"

namespace tolvek_store {
namespace {

using tolvek_core::Err;
using tolvek_core::Result;
using Metrics = SegmentCacheMetrics;

StoreError wait_failed(tolvek_runtime::RuntimeError error) {
  return StoreError::BlockingTask{std::string(tolvek_runtime::message(error))};
}

}  // namespace

Result<std::unique_ptr<SegmentCache>, IoError> SegmentCache::open(const SegmentCacheConfig& config,
                                                                  tolvek_runtime::Env env) {
  TOLVEK_CHECK(check(config));
  TOLVEK_TRY(auto disk, DiskTier::open(config.directory, config.capacity_bytes, env));
  return std::unique_ptr<SegmentCache>(
      new SegmentCache(config.memory_bytes, std::move(disk), std::move(env)));
}

SegmentCache::SegmentCache(std::uint64_t memory_capacity, std::unique_ptr<DiskTier> disk,
                           tolvek_runtime::Env env)
    : metrics_(std::make_shared<SegmentCacheMetrics>()),
      memory_capacity_(memory_capacity),
      env_(std::move(env)),
      disk_(std::move(disk)),
      memory_(memory_capacity) {
  std::lock_guard lock(disk_mu_);
  set_disk_gauges();
}

Result<std::optional<SegmentCache::SharedBytes>, StoreError> SegmentCache::get_or_load(
    const BlobId& id, const SegmentReader& reader, const tolvek_runtime::CancelToken& cancel) {
  // Cached blobs are served without touching any flight.
  if (auto hit = memory_get(id)) return hit;
  if (auto hit = disk_get(id, cancel)) {
    memory_insert(id, *hit);
    return hit;
  }
  if (cancel.is_cancelled()) return Err{wait_failed(tolvek_runtime::RuntimeError::kCancelled)};

  auto [flight, permit] = join_or_create(id);
  if (!permit) {
    Metrics::add(metrics_->coalesced, 1);
    auto acquired = flight->permit.acquire(cancel);
    if (!acquired.ok()) return Err{wait_failed(acquired.error())};
    permit = std::move(acquired).value();
    // The request ahead of us either shared its outcome or left it empty
    // (it failed or was abandoned); then we take over.
    if (auto outcome = flight->get()) {
      if (auto* loaded = std::get_if<FlightLoaded>(&*outcome)) {
        Metrics::add(metrics_->loaded_bytes, loaded->bytes.size());
        return std::optional<SharedBytes>(loaded->bytes);
      }
      return std::optional<SharedBytes>();
    }
    if (auto hit = memory_get(id)) return hit;
    if (auto hit = disk_get(id, cancel)) return hit;
    if (cancel.is_cancelled()) return Err{wait_failed(tolvek_runtime::RuntimeError::kCancelled)};
  }
  return load(id, reader, *flight, cancel);
  // The permit goes back, and our reference to the flight goes, on return.
}

SegmentCache::FlightTicket SegmentCache::join_or_create(const BlobId& id) {
  std::lock_guard lock(flights_mu_);
  std::erase_if(flights_, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = flights_.find(id); it != flights_.end()) {
    if (auto live = it->second.lock()) return FlightTicket{std::move(live), std::nullopt};
  }
  auto flight = std::make_shared<Flight>();
  // Taken here, under the map's lock, so the creator always loads first.
  auto permit = flight->permit.try_acquire();
  flights_.insert_or_assign(id, flight);
  return FlightTicket{std::move(flight), std::move(permit)};
}

Result<std::optional<SegmentCache::SharedBytes>, StoreError> SegmentCache::load(
    const BlobId& id, const SegmentReader& reader, Flight& flight,
    const tolvek_runtime::CancelToken& cancel) {
  auto read = reader.read_segment(id, cancel);
  if (!read.ok()) {
    Metrics::add(metrics_->load_errors, 1);
    return Err{std::move(read).error()};
  }
  if (!read->has_value()) {
    Metrics::add(metrics_->load_missing, 1);
    flight.set(FlightMissing{});
    return std::optional<SharedBytes>();
  }
  Metrics::add(metrics_->loads, 1);
  // The reader's own buffer is kept, not copied.
  SharedBytes shared = std::move(**read);
  if (digest(shared.span()) != id) return Err{StoreError::DigestMismatch{id}};
  Metrics::add(metrics_->loaded_bytes, shared.size());
  disk_admit(id, shared);
  memory_insert(id, shared);
  flight.set(FlightLoaded{shared});
  return std::optional<SharedBytes>(std::move(shared));
}

std::optional<SegmentCache::SharedBytes> SegmentCache::memory_get(const BlobId& id) {
  std::lock_guard lock(memory_mu_);
  auto hit = memory_.get(id);
  if (hit) {
    Metrics::add(metrics_->memory_hits, 1);
    Metrics::add(metrics_->memory_hit_bytes, hit->size());
  } else {
    Metrics::add(metrics_->memory_misses, 1);
  }
  return hit;
}

void SegmentCache::memory_insert(const BlobId& id, SharedBytes bytes) {
  // Checked before locking: a blob that can never fit costs no lock.
  if (memory_capacity_ == 0 || bytes.size() > memory_capacity_) return;
  std::lock_guard lock(memory_mu_);
  memory_.insert(id, std::move(bytes));
  set_memory_gauges();
}

void SegmentCache::memory_remove(const BlobId& id) {
  std::lock_guard lock(memory_mu_);
  if (memory_.remove(id)) set_memory_gauges();
}

void SegmentCache::record_evictions(const std::vector<EvictedBlob>& evicted) {
  std::uint64_t bytes = 0;
  for (const auto& blob : evicted) {
    memory_remove(blob.id);
    bytes += blob.size;
  }
  Metrics::add(metrics_->disk_evictions, evicted.size());
  Metrics::add(metrics_->disk_evicted_bytes, bytes);
}

std::vector<BlobId> SegmentCache::memory_order() {
  std::lock_guard lock(memory_mu_);
  return memory_.order();
}

DiskIndex SegmentCache::disk_index() {
  std::lock_guard lock(disk_mu_);
  return disk_ ? disk_->index() : DiskIndex{};
}

void SegmentCache::set_memory_gauges() {
  Metrics::set(metrics_->memory_bytes, memory_.bytes());
  Metrics::set(metrics_->memory_entries, memory_.entries());
}

void SegmentCache::set_disk_gauges() {
  if (!disk_) return;
  Metrics::set(metrics_->disk_bytes, disk_->used());
  Metrics::set(metrics_->disk_entries, disk_->index().size());
}

}  // namespace tolvek_store
