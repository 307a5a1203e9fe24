#include "store/segment_cache.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/async_blocking.h"
#include "runtime/async_runtime.h"
#include "runtime/async_semaphore.h"
#include "runtime/async_sleep.h"
#include "runtime/async_watch.h"
#include "runtime/error.h"
#include "store/segment_cache/disk_tier.h"
#include "store/segment_cache/flight.h"
#include "store/segment_cache/memory_tier.h"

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
      new SegmentCache(config.memory_bytes, config.admission_queue_bytes, std::move(disk), std::move(env)));
}

SegmentCache::SegmentCache(std::uint64_t memory_capacity, std::uint64_t admission_queue_capacity,
                           std::unique_ptr<DiskTier> disk, tolvek_runtime::Env env)
    : metrics_(std::make_shared<SegmentCacheMetrics>()),
      memory_capacity_(memory_capacity),
      admission_queue_capacity_(admission_queue_capacity),
      env_(std::move(env)),
      disk_(std::move(disk)),
      memory_(std::make_unique<MemoryTier>(memory_capacity)) {
  std::lock_guard lock(disk_mu_);
  set_disk_gauges();
}

SegmentCache::~SegmentCache() {
  // A writer waiting for admissions to settle ends at once; one writing
  // is waited for below, then the disk tier writes the index last.
  (void)begin_close();
  std::unique_lock lock(jobs_mu_);
  jobs_done_.wait(lock, [&] { return jobs_ == 0; });
}

void SegmentCache::release(std::unique_ptr<SegmentCache> cache) {
  if (!cache) return;
  if (tolvek_runtime::AsyncRuntime::current() == nullptr) {
    cache.reset();
    return;
  }
  // A worker never waits for the close: the task owns the cache. It is
  // the global runtime's, which outlives any other the worker may be of.
  tolvek_runtime::AsyncRuntime::global().spawn(async_close(std::move(cache)));
}

tolvek_runtime::TaskHandle<void> SegmentCache::begin_close() {
  closing_.first.send(true);
  std::lock_guard lock(index_write_mu_);
  return std::exchange(index_writer_, {});
}

asio::awaitable<void> SegmentCache::async_close(std::unique_ptr<SegmentCache> cache) {
  if (!cache) co_return;
  // The writer ends without a thread of its own; only then is the
  // destructor's wait for the cache's jobs a short one on the pool.
  auto writer = cache->begin_close();
  if (writer.valid()) {
    try {
      (void)co_await writer.join_async();
    } catch (...) {
      // Cancelled: the close goes on without us, on the pool, never here.
      auto close = [cache = std::move(cache)]() mutable { cache.reset(); };
      asio::post(tolvek_runtime::AsyncRuntime::global().blocking_pool(), std::move(close));
      throw;
    }
  }
  // Named, not a temporary of the co_await (GCC 12 may destroy those twice).
  auto close = [cache = std::move(cache)]() mutable { cache.reset(); };
  co_await tolvek_runtime::run_blocking(std::move(close));
}

void SegmentCache::notify_closed(CloseNotice notice) {
  std::lock_guard lock(close_notices_mu_);
  close_notices_.push_back(std::move(notice));
}

// Counts one job of the cache on the blocking pool for as long as the job
// (run or never started) exists; the cache's destructor waits for none.
class SegmentCache::BlockingJob {
 public:
  explicit BlockingJob(SegmentCache& cache) : cache_(&cache) {
    std::lock_guard lock(cache_->jobs_mu_);
    ++cache_->jobs_;
  }
  BlockingJob(BlockingJob&& other) noexcept : cache_(std::exchange(other.cache_, nullptr)) {}
  BlockingJob(const BlockingJob&) = delete;
  BlockingJob& operator=(const BlockingJob&) = delete;
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (!cache_) return;
    std::lock_guard lock(cache_->jobs_mu_);
    if (--cache_->jobs_ == 0) cache_->jobs_done_.notify_all();
  }

 private:
  SegmentCache* cache_;
};

void SegmentCache::request_index_write() {
  {
    std::lock_guard lock(index_write_mu_);
    index_dirty_ = true;
    ++index_requests_;
    if (index_writer_running_) return;
    index_writer_running_ = true;
    // The job count keeps the cache alive for the writer; the destructor
    // waits for it, then writes the index one last time itself.
    index_writer_ = tolvek_runtime::AsyncRuntime::global().spawn(write_index_batches(BlockingJob(*this)));
  }
}

asio::awaitable<void> SegmentCache::write_index_batches([[maybe_unused]] BlockingJob job) {
  // Flushing while admissions go on would hold up their file steps (the
  // file system's journal is busy), so a burst of them is let settle first:
  // the writer waits until none came for a quiet period, or until a burst
  // has gone on for the longest delay, or the cache closes.
  constexpr auto kQuiet = std::chrono::milliseconds(200);
  constexpr auto kLongestDelay = std::chrono::seconds(2);
  // Started under index_write_mu_ (and perhaps disk_mu_) by whoever asked,
  // and a spawn from a worker may run the task's first steps inline: it
  // leaves the asker's thread before it takes any lock.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  tolvek_runtime::Clock& clock = env_.clock();
  tolvek_runtime::WatchReceiver<bool> closing = closing_.second;
  const auto is_true = [](bool value) { return value; };
  const auto ends = [&] {
    std::lock_guard lock(index_write_mu_);
    if (closing.get() || !index_dirty_) {
      index_writer_running_ = false;
      return true;
    }
    index_dirty_ = false;
    return false;
  };
  for (;;) {
    const auto give_up = clock.now() + kLongestDelay;
    while (!closing.get() && clock.now() < give_up) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(index_write_mu_);
        seen = index_requests_;
      }
      auto closed = tolvek_runtime::async_wait_for(closing, is_true);
      auto quiet =
          tolvek_runtime::with_deadline(std::move(closed), std::min(clock.now() + kQuiet, give_up), clock);
      (void)co_await std::move(quiet);
      std::lock_guard lock(index_write_mu_);
      if (index_requests_ == seen) break;
    }
    if (ends()) co_return;
    // Named, not a temporary of the co_await (GCC 12 may destroy those twice).
    auto write = [this, pool_job = BlockingJob(*this)] { flush_and_write_index(); };
    co_await tolvek_runtime::run_blocking(std::move(write));
  }
}

void SegmentCache::start_admitter() {
  auto admitter = [this, job = BlockingJob(*this)] { admit_queued(); };
  asio::post(tolvek_runtime::AsyncRuntime::global().blocking_pool(), std::move(admitter));
}

asio::awaitable<Result<std::optional<SegmentCache::SharedBytes>, StoreError>> SegmentCache::async_get_or_load(
    BlobId id, const SegmentReader& reader, Admission admission) {
  // Cached blobs are served without touching any flight.
  if (auto hit = memory_get(id)) co_return hit;
  auto on_disk = co_await async_disk_get(id);
  if (on_disk) {
    memory_insert(id, *on_disk);
    co_return on_disk;
  }

  FlightTicket ticket = join_or_create(id);
  if (!ticket.permit) {
    Metrics::add(metrics_->coalesced, 1);
    // Queued with the other requests for the same id; leaving the queue
    // (cancelled) lets those behind move up. The request ahead of us
    // either shared its outcome or left it empty (it failed or was
    // abandoned); then we take over.
    auto acquired = co_await tolvek_runtime::async_acquire(ticket.flight->permit);
    if (!acquired.ok()) co_return Err{wait_failed(acquired.error())};
    ticket.permit = std::move(acquired).value();
    if (auto shared = shared_outcome(*ticket.flight)) co_return std::move(*shared);
    if (auto hit = memory_get(id)) co_return hit;
    auto joined_on_disk = co_await async_disk_get(id);
    if (joined_on_disk) co_return joined_on_disk;
  }
  co_return co_await async_load(std::move(id), reader, ticket.flight, admission);
  // The permit goes back with the frame, on return or when it is dropped.
}

asio::awaitable<Result<std::optional<SegmentCache::SharedBytes>, StoreError>> SegmentCache::async_load(
    BlobId id, const SegmentReader& reader, std::shared_ptr<Flight> flight, Admission admission) {
  auto read = co_await reader.async_read_segment(id);
  auto checked = check_loaded(id, std::move(read), reader.verifies_ids(), *flight);
  if (!checked.ok() || !checked->has_value()) co_return checked;
  if (!disk_) {
    keep_loaded(id, **checked, *flight, false);  // memory only: nothing blocks
    co_return checked;
  }
  if (admission == Admission::Queued) {
    keep_queued(id, **checked, *flight);
    co_return checked;
  }
  // The file steps run on the blocking pool; the job counts as the cache's
  // (its destructor waits for it), since a cancelled request stops waiting
  // while a job already running goes on.
  auto keep = [this, id, bytes = **checked, flight, job = BlockingJob(*this)] {
    keep_loaded(id, bytes, *flight, true);
  };
  co_await tolvek_runtime::run_blocking(std::move(keep));
  co_return checked;
}

std::optional<std::optional<SegmentCache::SharedBytes>> SegmentCache::shared_outcome(Flight& flight) {
  auto outcome = flight.get();
  if (!outcome) return std::nullopt;
  if (auto* loaded = std::get_if<FlightLoaded>(&*outcome)) {
    Metrics::add(metrics_->loaded_bytes, loaded->bytes.size());
    return std::optional<SharedBytes>(loaded->bytes);
  }
  return std::optional<SharedBytes>();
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

Result<std::optional<SegmentCache::SharedBytes>, StoreError> SegmentCache::check_loaded(
    const BlobId& id, Result<std::optional<SharedBytes>, StoreError> read, bool reader_verified,
    Flight& flight) {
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
  // The reader's own buffer is kept, not copied; a reader that checked it
  // against the id already is not checked twice (a second hash of every
  // segment was the largest extra cost of a load through an empty cache).
  SharedBytes shared = std::move(**read);
  if (!reader_verified && digest(shared.span()) != id) return Err{StoreError::DigestMismatch{id}};
  Metrics::add(metrics_->loaded_bytes, shared.size());
  return std::optional<SharedBytes>(std::move(shared));
}

void SegmentCache::keep_loaded(const BlobId& id, const SharedBytes& bytes, Flight& flight, bool durable) {
  disk_admit(id, bytes, durable);
  memory_insert(id, bytes);
  flight.set(FlightLoaded{bytes});
}

void SegmentCache::keep_queued(const BlobId& id, const SharedBytes& bytes, Flight& flight) {
  // The bytes are answered at once; the admission is queued for the
  // background admitter and served from the queue until it is on disk.
  queue_admission(id, bytes);
  memory_insert(id, bytes);
  flight.set(FlightLoaded{bytes});
}

std::optional<SegmentCache::SharedBytes> SegmentCache::memory_get(const BlobId& id) {
  std::lock_guard lock(memory_mu_);
  auto hit = memory_->get(id);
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
  memory_->insert(id, std::move(bytes));
  set_memory_gauges();
}

void SegmentCache::memory_remove(const BlobId& id) {
  std::lock_guard lock(memory_mu_);
  if (memory_->remove(id)) set_memory_gauges();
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

void SegmentCache::set_memory_gauges() {
  Metrics::set(metrics_->memory_bytes, memory_->bytes());
  Metrics::set(metrics_->memory_entries, memory_->entries());
}

void SegmentCache::set_disk_gauges() {
  if (!disk_) return;
  // Queued admissions count as on disk, as they are served like it.
  const std::uint64_t used = disk_->used();
  Metrics::set(metrics_->disk_bytes, used > UINT64_MAX - queued_cost_ ? UINT64_MAX : used + queued_cost_);
  Metrics::set(metrics_->disk_entries, disk_->index().size() + queued_.size());
}

}  // namespace tolvek_store
