// The segment cache's disk-tier steps: reading an object (verified on every
// read), admitting a loaded blob and writing the index in the background.
#include <asio/error.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#include "runtime/async_blocking.h"
#include "store/segment_cache.h"
#include "store/segment_cache/disk_tier.h"
#include "store/segment_cache/warning.h"

namespace tolvek_store {
namespace {

using Metrics = SegmentCacheMetrics;
using tolvek_core::SharedBytes;

// What the blocking job found: the bytes, or why they cannot be served.
struct ObjectRead {
  tolvek_core::Result<SharedBytes, IoError> bytes;
  bool verified = false;
};

// Keeps an id's reader count (which shields its object from eviction) for
// the duration of one read, and gives it back on every way out, including
// a read whose caller stopped waiting.
class ReaderCount {
 public:
  ReaderCount(std::mutex& mu, DiskTier& disk, const BlobId& id) : mu_(mu), disk_(disk), id_(id) {}
  ReaderCount(const ReaderCount&) = delete;
  ReaderCount& operator=(const ReaderCount&) = delete;
  ~ReaderCount() {
    if (held_) {
      std::lock_guard lock(mu_);
      disk_.drop_reader(id_);
    }
  }
  // Gives the count back; the caller holds `mu`.
  void release_locked() {
    if (held_) disk_.drop_reader(id_);
    held_ = false;
  }

 private:
  std::mutex& mu_;
  DiskTier& disk_;
  const BlobId& id_;
  bool held_ = true;
};

// The blocking job of a disk read: read and hash, without the disk lock.
auto object_read_job(std::shared_ptr<const tolvek_runtime::FileSystem> fs, std::filesystem::path path,
                     std::uint64_t size, BlobId id) {
  return [fs = std::move(fs), path = std::move(path), size, id = std::move(id)]() -> ObjectRead {
    auto bytes = fs->read_object(path, size);
    const bool verified = bytes.ok() && digest(bytes->span()) == id;
    return ObjectRead{std::move(bytes), verified};
  };
}

}  // namespace

// How a disk read's job ended: its result, a failure of the job itself, or
// neither (abandoned: the caller stopped waiting, nothing is known).
struct DiskReadOutcome {
  std::optional<ObjectRead> read;
  std::optional<IoError> task_failure;
};

bool SegmentCache::disk_begin_read(const BlobId& id, std::filesystem::path& path, std::uint64_t& size) {
  std::lock_guard lock(disk_mu_);
  auto it = disk_->index().find(id);
  if (it == disk_->index().end()) {
    Metrics::add(metrics_->disk_misses, 1);
    return false;
  }
  size = it->second.size;
  path = disk_->object_path(id);
  disk_->add_reader(id);
  return true;
}

std::optional<SharedBytes> SegmentCache::queued_get(const BlobId& id) {
  std::lock_guard lock(disk_mu_);
  auto it = queued_.find(id);
  if (it == queued_.end()) return std::nullopt;
  Metrics::add(metrics_->disk_hits, 1);
  Metrics::add(metrics_->disk_hit_bytes, it->second.size());
  return it->second;
}

asio::awaitable<std::optional<SharedBytes>> SegmentCache::async_disk_get(BlobId id) {
  if (!disk_) co_return std::nullopt;
  if (auto queued = queued_get(id)) co_return queued;
  std::filesystem::path path;
  std::uint64_t size = 0;
  if (!disk_begin_read(id, path, size)) co_return std::nullopt;
  // Given back on every way out, a dropped coroutine included.
  ReaderCount reading(disk_mu_, *disk_, id);

  DiskReadOutcome outcome;
  // Named, not a temporary of the co_await (GCC 12 may destroy those twice).
  auto job = object_read_job(env_.shared_fs(), path, size, id);
  try {
    auto read = co_await tolvek_runtime::run_blocking(std::move(job));
    outcome.read.emplace(std::move(read));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the coroutine is being dropped
    outcome.task_failure = IoError::other(e.what());
  } catch (const std::exception& e) {
    outcome.task_failure = IoError::other(e.what());
  } catch (...) {
    outcome.task_failure = IoError::other("unknown failure");
  }

  std::optional<SharedBytes> served;
  {
    std::lock_guard lock(disk_mu_);
    reading.release_locked();
    served = disk_end_read_locked(id, size, outcome);
  }
  co_return served;
}

std::optional<SharedBytes> SegmentCache::disk_end_read_locked(const BlobId& id, std::uint64_t size,
                                                              DiskReadOutcome& outcome) {
  if (!outcome.read && !outcome.task_failure) {
    // Nothing is known about the object, so it is not discarded.
    Metrics::add(metrics_->disk_misses, 1);
    return std::nullopt;
  }
  auto& read = outcome.read;
  if (outcome.task_failure || !read->bytes.ok() || !read->verified) {
    auto removed = disk_->remove_corrupt(id);
    if (!removed.ok()) {
      warn_segment_cache(env_.events(), "segment cache could not discard corrupt entry", removed.error(),
                         &id);
    }
    Metrics::add(metrics_->disk_misses, 1);
    Metrics::add(metrics_->disk_corrupt_discarded, 1);
    set_disk_gauges();
    request_index_write();
    return std::nullopt;
  }
  // The entry can only be gone if a failed read of the same id discarded it
  // meanwhile; the bytes are verified all the same, so serve them.
  if (auto it = disk_->index().find(id); it != disk_->index().end()) {
    it->second.generation = disk_->next_generation();
  }
  Metrics::add(metrics_->disk_hits, 1);
  Metrics::add(metrics_->disk_hit_bytes, size);
  return std::move(read->bytes).value();
}

void SegmentCache::flush_and_write_index() {
  // Everything admitted until now goes into this one write: first one
  // flush makes the unsynced objects durable, then the index names them.
  std::vector<std::pair<BlobId, std::uint64_t>> written;
  {
    std::lock_guard lock(disk_mu_);
    written = disk_->not_durable();
  }
  if (!written.empty()) {
    auto synced = disk_->sync_contents();
    if (synced.ok()) {
      std::lock_guard lock(disk_mu_);
      disk_->mark_durable(written);
    } else {
      // They stay out of the index; the next write tries again.
      warn_segment_cache(env_.events(), "segment cache could not flush admitted segments", synced.error());
    }
  }
  std::string text;
  {
    std::lock_guard lock(disk_mu_);
    text = disk_->index_text();
  }
  auto stored = disk_->write_index(text);
  if (!stored.ok())
    warn_segment_cache(env_.events(), "segment cache could not write its index", stored.error());
}

void SegmentCache::queue_admission(const BlobId& id, const SharedBytes& bytes) {
  if (!disk_) return;
  const std::uint64_t cost = disk_cost(bytes.size());
  bool start = false;
  {
    std::lock_guard lock(disk_mu_);
    if (disk_->capacity() < cost) {
      Metrics::add(metrics_->disk_rejected_oversize, 1);
      return;
    }
    auto it = disk_->index().find(id);
    if (it == disk_->index().end() && !queued_.contains(id) && queued_cost_ > 0 &&
        queued_cost_ + cost > admission_queue_capacity_) {
      // The admitter is that far behind: not admitting costs at most a
      // later miss, waiting for it would hold up the reader.
      Metrics::add(metrics_->disk_admit_skipped, 1);
      return;
    }
    // Counted when queued, as a durable admission is counted when done;
    // one that fails later is counted as failed as well.
    Metrics::add(metrics_->disk_admitted, 1);
    if (it != disk_->index().end()) {
      it->second.generation = disk_->next_generation();  // only a touch, no file step
    } else if (queued_.emplace(id, bytes).second) {
      queued_cost_ += cost;
      set_disk_gauges();
      start = !admitter_running_;
      admitter_running_ = true;
    }
  }
  if (start) start_admitter();
}

void SegmentCache::admit_queued() {
  for (;;) {
    std::optional<std::pair<BlobId, SharedBytes>> next;
    {
      std::lock_guard lock(disk_mu_);
      if (queued_.empty()) {
        admitter_running_ = false;
        return;
      }
      next.emplace(*queued_.begin());
    }
    admit(next->first, next->second, /*durable=*/false, /*queued=*/true);
  }
}

void SegmentCache::disk_admit(const BlobId& id, const SharedBytes& bytes, bool durable) {
  admit(id, bytes, durable, /*queued=*/false);
}

void SegmentCache::admit(const BlobId& id, const SharedBytes& bytes, bool durable, bool queued) {
  if (!disk_) return;
  const std::uint64_t cost = disk_cost(bytes.size());
  std::unique_lock lock(disk_mu_);
  // A queued admission was counted (and checked against the capacity) when
  // queued; it leaves the queue in the step that settles it.
  const auto settle = [&] {
    if (!queued) return;
    if (queued_.erase(id) > 0) queued_cost_ = queued_cost_ > cost ? queued_cost_ - cost : 0;
  };
  if (!queued && disk_->capacity() < cost) {
    Metrics::add(metrics_->disk_rejected_oversize, 1);
    return;
  }
  // Admissions write their files concurrently, each into space set aside
  // for it; one that does not fit beside those in progress, or that is for
  // an id being written, waits for them (it runs on a blocking thread).
  admitted_.wait(lock, [&] {
    return !disk_->admitting(id) && (disk_->reserved() == 0 || disk_->reserved() + cost <= disk_->capacity());
  });
  if (auto it = disk_->index().find(id); it != disk_->index().end()) {
    // Already on disk (admitted by an earlier run, say): only a touch.
    it->second.generation = disk_->next_generation();
    if (!queued) Metrics::add(metrics_->disk_admitted, 1);
    settle();
    set_disk_gauges();
    lock.unlock();
    request_index_write();
    return;
  }
  std::vector<EvictedBlob> evicted;
  auto room = disk_->evict_to_limit(disk_->capacity() - cost - disk_->reserved(), evicted);
  record_evictions(evicted);
  if (!room.ok()) {
    settle();
    set_disk_gauges();
    Metrics::add(metrics_->disk_admit_failed, 1);
    warn_segment_cache(env_.events(), "segment cache could not make admission space", room.error(), &id);
    lock.unlock();
    if (!evicted.empty()) request_index_write();
    return;
  }
  const std::uint64_t generation = disk_->next_generation();
  disk_->reserve(id, cost);
  lock.unlock();

  // The file steps, without the lock: reads of other entries go on.
  auto done = disk_->write_object(id, bytes.span(), generation, durable);

  lock.lock();
  disk_->unreserve(id, cost);
  if (done.ok()) {
    disk_->insert(id, DiskEntry{bytes.size(), generation}, durable);
    if (!queued) Metrics::add(metrics_->disk_admitted, 1);
  } else {
    Metrics::add(metrics_->disk_admit_failed, 1);
    warn_segment_cache(env_.events(), "segment cache admission failed", done.error(), &id);
  }
  settle();
  set_disk_gauges();
  lock.unlock();
  admitted_.notify_all();
  if (done.ok() || !evicted.empty()) request_index_write();
}

}  // namespace tolvek_store
