// SegmentCache: a read-through cache of immutable blobs with a memory tier
// (shared buffers, least recently used out) and a disk tier (files in a
// cache directory kept across runs, see segment_cache/disk_tier.h).
//
// `async_get_or_load`, a coroutine of the asynchronous runtime, looks in
// memory, then on disk, and only then loads the blob through a
// SegmentReader. Concurrent misses for one id share a single load (a
// flight): the first request loads, the others wait for its outcome and
// are served from it; an error or an abandoned load is not shared, the
// next request in line loads itself. Loaded bytes are verified against the
// id before either tier stores them (by the cache, or by a reader that
// says it verifies what it reads: SegmentReader::verifies_ids); errors and
// absence are never cached. No disk-tier failure after opening reaches the
// caller: a bad object is a miss (and discarded), a failed admission is
// counted and reported as a warning event. A memory hit answers at once;
// disk reads and admissions run on the runtime's blocking pool; waiting
// for another request's load holds no thread.
//
// Admissions and the index: a request that asks for a durable admission
// (Admission::Durable) writes its object durably (flushed file and
// directory) before it answers; a queued one, the default, answers at once
// and queues its admission for a background admitter on the runtime's
// blocking pool, which writes the object unsynced (until then the queue
// serves it like the disk tier and the disk metrics count it), so a load
// reading many segments waits for no file step and pays no flush per
// segment. The queue is bounded in bytes
// (SegmentCacheConfig::admission_queue_bytes): an admission beyond it is
// skipped and counted (disk_admit_skipped), never waited for; it costs at
// most a later miss. Neither rewrites the index: a background writer, a
// task of the runtime started by admissions, waits on the Env's clock for
// them to settle (no admission for 200 ms, or a burst of two seconds)
// holding no thread, then, on the blocking pool, flushes the file system
// once for every unsynced object admitted so far and writes the index once
// for all of them (see segment_cache/disk_tier.h for why a crash at any
// point leaves a directory that reopens and never serves wrong bytes).
//
// Environment: the cache reaches files, the clocks and the event sink only
// through the Env it was opened with.
//
// Ownership: the cache owns both tiers and the directory's LOCK; destroying
// it first stops the index writer's wait and waits for the background
// admitter to empty its queue and for a write in progress, then flushes
// what is still unsynced, writes the disk index one last time and releases
// the directory. That takes tens of milliseconds and must not happen on a
// runtime worker: owners that may drop the cache there use `release` (the
// close becomes a task owning the cache) or await `async_close` (which
// awaits the writer, then destroys the cache on the blocking pool). It
// must outlive every call into it. Returned buffers are shared and immutable and may
// outlive the cache.
//
// Thread-safety: every method may be called concurrently from any thread.
// Locks: `disk_mu_`, `memory_mu_`, `flights_mu_`, `index_write_mu_` and
// each flight's outcome mutex are held only for short steps, never across
// a wait or a file step; the only nesting is disk before memory (an
// admission's evictions leave memory) and disk before index_write.
// No lock is held across a co_await. A flight's permit is held across its
// load, serialising requests for the same id only.
#pragma once

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/shared_bytes.h"
#include "runtime/async_semaphore.h"
#include "runtime/async_task.h"
#include "runtime/env.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"
#include "store/blob_id.h"
#include "store/io_error.h"
#include "store/segment_cache_config.h"
#include "store/segment_cache_metrics.h"
#include "store/segment_reader.h"
#include "store/store_error.h"

namespace tolvek_store {

// The cache's parts (store/segment_cache/), private to it.
class DiskTier;
class MemoryTier;
struct Flight;
struct EvictedBlob;
struct DiskReadOutcome;

class SegmentCache {
 public:
  using SharedBytes = tolvek_core::SharedBytes;

  // How a request admits what it loaded: queued (answered at once; for
  // callers reading many blobs in a row, such as a snapshot load, to whom a
  // durable write apiece would cost two flushes per blob), or written
  // durably (file and directory flushed, on the blocking pool) before it
  // answers.
  enum class Admission { Durable, Queued };

  // Checks the configuration, then opens the disk tier (directories, lock,
  // clearing tmp, reconciling, evicting down to capacity). Evictions made
  // while opening are not counted.
  static tolvek_core::Result<std::unique_ptr<SegmentCache>, IoError> open(const SegmentCacheConfig& config,
                                                                          tolvek_runtime::Env env = {});
  SegmentCache(const SegmentCache&) = delete;
  SegmentCache& operator=(const SegmentCache&) = delete;
  ~SegmentCache();

  // The blob's verified bytes; none when the reader has no such blob; the
  // reader's error or StoreError::DigestMismatch (bytes that are not the
  // id's). Admits what it loaded as `admission` says (see above).
  // Cancelling the awaiting task while it waits (for a disk read, the
  // reader, or another request's load) unwinds it at once and leaves the
  // load to the others; a durable admission already started completes.
  // `reader` must outlive the awaited call.
  asio::awaitable<tolvek_core::Result<std::optional<SharedBytes>, StoreError>> async_get_or_load(
      BlobId id, const SegmentReader& reader, Admission admission = Admission::Queued);

  // Destroys `cache` here, or, on a worker of an asynchronous runtime,
  // hands it to an `async_close` task of the global runtime that owns it
  // (returning at once): the directory is released, and the index
  // persisted, when that task ends.
  static void release(std::unique_ptr<SegmentCache> cache);
  // The awaited close: the index writer is told to stop and awaited, then
  // `cache` is destroyed on the blocking pool and the coroutine resumes
  // once its index is persisted and its directory released. A cancelled
  // coroutine stops waiting; the close goes on.
  static asio::awaitable<void> async_close(std::unique_ptr<SegmentCache> cache);

  // `notice` is dropped, never sent, once the cache is closed: whoever
  // holds its receiver learns (Err(kClosed), runtime/async_oneshot.h) that
  // the index is persisted and the directory released, however the cache
  // went (its destructor, `release`, `async_close`), on whichever thread
  // closed it.
  using CloseNotice = tolvek_runtime::OneshotSender<std::monostate>;
  void notify_closed(CloseNotice notice);

  const std::shared_ptr<SegmentCacheMetrics>& metrics() const { return metrics_; }
  std::uint64_t memory_capacity() const { return memory_capacity_; }

 private:
  // The steps of a request, reached by tests through SegmentCacheTestAccess
  // (store/segment_cache/test_access.h).
  friend class SegmentCacheTestAccess;

  SegmentCache(std::uint64_t memory_capacity, std::uint64_t admission_queue_capacity,
               std::unique_ptr<DiskTier> disk, tolvek_runtime::Env env);

  std::optional<SharedBytes> memory_get(const BlobId& id);
  void memory_insert(const BlobId& id, SharedBytes bytes);
  void memory_remove(const BlobId& id);
  // Drops blobs the disk tier evicted from memory too, and counts them.
  void record_evictions(const std::vector<EvictedBlob>& evicted);

  // The verified bytes of the disk entry, or none (no entry, or a corrupt
  // one, which is discarded). Never fails; a cancelled task unwinds at the
  // file read, which runs on the runtime's blocking pool, and gives its
  // shield back.
  asio::awaitable<std::optional<SharedBytes>> async_disk_get(BlobId id);
  // The two halves of a disk read around the file read itself. `begin`
  // finds the entry and shields it from eviction (false: a miss, counted);
  // `end`, with disk_mu_ held and the shield given back, serves, discards
  // or misses according to what the read found.
  bool disk_begin_read(const BlobId& id, std::filesystem::path& path, std::uint64_t& size);
  std::optional<SharedBytes> disk_end_read_locked(const BlobId& id, std::uint64_t size,
                                                  DiskReadOutcome& outcome);
  // Stores verified bytes on disk, evicting as needed, durably or unsynced
  // (left for the index writer to flush), and asks for an index write.
  // Blocks (a blocking thread only) while admissions in progress hold the
  // space it needs or write the same id. Never fails; failures are counted
  // and raised as warning events.
  void disk_admit(const BlobId& id, const SharedBytes& bytes, bool durable = true);
  // The same for an admission taken from the queue (`queued`: counted when
  // queued, leaves the queue when settled).
  void admit(const BlobId& id, const SharedBytes& bytes, bool durable, bool queued);
  // Queues a request's admission (unsynced) for the background
  // admitter and counts it; until it is on disk it is served from the
  // queue. Skips it when the queue is full. Never blocks on a file step.
  void queue_admission(const BlobId& id, const SharedBytes& bytes);
  // A queued admission's bytes, counted as a disk hit; none otherwise.
  std::optional<SharedBytes> queued_get(const BlobId& id);
  // Starts the admitter on the runtime's blocking pool / its loop, which
  // admits queued blobs one at a time until the queue is empty.
  void start_admitter();
  void admit_queued();
  // Asks the background index writer for a write (starting it as a task
  // of the runtime when none runs).
  void request_index_write();
  class BlockingJob;
  // The writer's loop: while asked, let admissions settle (waiting on the
  // Env's clock, holding no thread), then flush unsynced objects and write
  // the index once for everything admitted meanwhile, on the blocking pool.
  // Ends when nothing is left to write or the cache is closing (the close
  // writes the index last).
  asio::awaitable<void> write_index_batches(BlockingJob job);
  void flush_and_write_index();
  // Tells the writer that the cache is closing; returns the writer to
  // await, if one was started.
  tolvek_runtime::TaskHandle<void> begin_close();

  // The live flight for `id` (no permit: joined), or a new one whose permit
  // the caller already holds.
  struct FlightTicket {
    std::shared_ptr<Flight> flight;
    std::optional<tolvek_runtime::SemaphorePermit> permit;
  };
  FlightTicket join_or_create(const BlobId& id);
  // A request that missed both tiers and holds the flight's permit: read
  // through the reader, verify, admit to both tiers (queued, or durably on
  // the blocking pool, completing even if the request is cancelled
  // meanwhile), share the outcome.
  asio::awaitable<tolvek_core::Result<std::optional<SharedBytes>, StoreError>> async_load(
      BlobId id, const SegmentReader& reader, std::shared_ptr<Flight> flight, Admission admission);
  // What a load's read answered, counted and verified (hashed here unless
  // `reader_verified`): an error, none (shared with the flight), or bytes
  // still to be kept by `keep_loaded`.
  tolvek_core::Result<std::optional<SharedBytes>, StoreError> check_loaded(
      const BlobId& id, tolvek_core::Result<std::optional<SharedBytes>, StoreError> read,
      bool reader_verified, Flight& flight);
  // Admits verified bytes to both tiers (see disk_admit for `durable`) and
  // shares them with the flight.
  void keep_loaded(const BlobId& id, const SharedBytes& bytes, Flight& flight, bool durable);
  // The same with the disk admission queued (see queue_admission): no file
  // step before the bytes are shared.
  void keep_queued(const BlobId& id, const SharedBytes& bytes, Flight& flight);
  // The answer a joiner takes from the load ahead of it, if it shared one.
  std::optional<std::optional<SharedBytes>> shared_outcome(Flight& flight);

  // Declared first, so dropped last: after the disk tier has released the
  // directory.
  std::vector<CloseNotice> close_notices_;  // guarded by close_notices_mu_
  std::mutex close_notices_mu_;

  // The background admitter on the blocking pool and the index writer (a
  // task, and its file steps on the pool); the destructor waits for them,
  // since they use the cache after every request has gone.
  std::mutex jobs_mu_;
  std::condition_variable jobs_done_;
  std::size_t jobs_ = 0;  // guarded by jobs_mu_

  void set_memory_gauges();  // memory_mu_ held
  void set_disk_gauges();    // disk_mu_ held

  const std::shared_ptr<SegmentCacheMetrics> metrics_;
  const std::uint64_t memory_capacity_;
  const std::uint64_t admission_queue_capacity_;
  const tolvek_runtime::Env env_;

  std::mutex disk_mu_;  // before memory_mu_ and index_write_mu_ when both are held
  std::unique_ptr<DiskTier> disk_;
  std::condition_variable admitted_;  // with disk_mu_: an admission's file steps ended
  // Admissions of awaited requests not yet on disk, guarded by disk_mu_.
  std::unordered_map<BlobId, SharedBytes> queued_;
  std::uint64_t queued_cost_ = 0;
  bool admitter_running_ = false;

  std::mutex index_write_mu_;
  bool index_dirty_ = false;                       // guarded by index_write_mu_
  bool index_writer_running_ = false;              // guarded by index_write_mu_
  std::uint64_t index_requests_ = 0;               // guarded by index_write_mu_
  tolvek_runtime::TaskHandle<void> index_writer_;  // guarded by index_write_mu_: the latest one
  // True once the cache is closing; the waiting writer wakes at once.
  std::pair<tolvek_runtime::WatchSender<bool>, tolvek_runtime::WatchReceiver<bool>> closing_ =
      tolvek_runtime::make_watch(false);

  std::mutex memory_mu_;
  const std::unique_ptr<MemoryTier> memory_;

  std::mutex flights_mu_;
  std::unordered_map<BlobId, std::weak_ptr<Flight>> flights_;
};

}  // namespace tolvek_store
