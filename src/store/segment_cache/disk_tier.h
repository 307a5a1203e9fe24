// DiskTier: the segment cache's blobs kept as files in a cache directory
// that outlives the process, with an index of sizes and access generations
// and least-recently-used eviction down to a capacity.
//
//   LOCK                      exclusive flock (on it and on the directory),
//                             held for the tier's lifetime
//   objects/<c1c2>/<c3..c64>  one verified blob, named by its id
//   tmp/<id>-<generation>     an admission in progress (cleared at opening)
//   index, index.tmp          the index text (see disk_index.h) and its draft
//   index.corrupt-<ns>        a malformed index set aside
//
// Every file is opened without following a link and without waiting (a
// FIFO put in a file's place cannot hang the cache) and checked to be a
// regular file before it is read; `index` is read only up to the size an
// index of this capacity can reach, and anything else found there is set
// aside like a malformed index.
//
// Every entry costs its size plus 96 bytes against the capacity. The
// smallest generation is the least recently used entry; an id with a count
// in `readers` (a file read in progress) is never chosen for eviction.
//
// Durability: an object is either written durably on its own (its file
// flushed, then moved into place and its directory flushed) or written
// unsynced and recorded as not yet durable; one flush of the file system
// (`sync_contents`) then makes any number of those durable at once. The
// index file only ever names entries recorded durable, so after a crash it
// never names an object whose bytes may be lost; an object file it does not
// name is adopted at the next opening like any stray object, and, like
// every object, verified against its id whenever it is read. The index is
// written at opening, whenever the cache asks (after a batch of
// admissions) and at destruction, not on every change.
//
// Files are reached through the environment's file system, quarantined
// indexes are named by its wall clock and warnings go to its events.
//
// Ownership: owned by the SegmentCache; owns the LOCK file. Destroying it
// makes pending objects durable, writes the index one last time (a failure
// is a warning event) and then releases the lock. Thread-safety: none
// unless stated; the cache guards every field and call with its `disk`
// mutex. The const file steps (`write_object`, `sync_contents`,
// `write_index`) touch no field that changes and may run without it; the
// cache serialises index writes itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/result.h"
#include "runtime/env.h"
#include "runtime/file_system.h"
#include "store/blob_id.h"
#include "store/bytes.h"
#include "store/io_error.h"
#include "store/segment_cache/disk_index.h"
#include "store/segment_cache_config.h"

namespace tolvek_store {

struct EvictedBlob {
  BlobId id;
  std::uint64_t size;
  friend bool operator==(const EvictedBlob&, const EvictedBlob&) = default;
};

class DiskTier {
 public:
  // Prepares the directory, takes the lock, clears `tmp`, reconciles and
  // evicts down to `capacity`. Fails with the first I/O error; a directory
  // locked by another cache fails with "segment cache directory is already
  // owned: {}" (same kind as the lock error).
  static tolvek_core::Result<std::unique_ptr<DiskTier>, IoError> open(std::filesystem::path directory,
                                                                      std::uint64_t capacity,
                                                                      const tolvek_runtime::Env& env);
  DiskTier(const DiskTier&) = delete;
  DiskTier& operator=(const DiskTier&) = delete;
  ~DiskTier();

  // Rebuilds `index`, `used` and `generation` from the index file and the
  // object files; a bad index file is set aside as index.corrupt-<ns>.
  tolvek_core::Result<void, IoError> reconcile();
  // Evicts least recently used entries not being read until `used` is at
  // most `limit`. An object file already gone counts as evicted. What went
  // is appended to `evicted` even when it fails, since an admission must
  // know it either way. The index file is left for the next index write.
  tolvek_core::Result<void, IoError> evict_to_limit(std::uint64_t limit, std::vector<EvictedBlob>& evicted);
  // Deletes the object file (already gone is fine) and drops the entry;
  // the index file is left for the next index write.
  tolvek_core::Result<void, IoError> remove_corrupt(const BlobId& id);
  // Makes pending objects durable, then writes the index of durable entries
  // (see `write_index`).
  tolvek_core::Result<void, IoError> persist();
  std::filesystem::path object_path(const BlobId& id) const;

  // Writes a new object under `tmp/<id>-<generation>` and moves it into
  // place, durably (the file and its directory flushed) unless `durable`
  // is false; does not touch the index.
  tolvek_core::Result<void, IoError> write_object(const BlobId& id, ByteView bytes, std::uint64_t generation,
                                                  bool durable) const;
  // Records an entry whose object file is in place; `durable` false keeps
  // it out of the index file until `mark_durable`.
  void insert(const BlobId& id, DiskEntry entry, bool durable = true);

  // Entries whose objects were written unsynced, and recording that a
  // `sync_contents` made (some of) them durable.
  // Each is named with the generation it was written under, so an entry
  // evicted and written again meanwhile is not taken for flushed.
  std::vector<std::pair<BlobId, std::uint64_t>> not_durable() const;
  void mark_durable(const std::vector<std::pair<BlobId, std::uint64_t>>& written);
  // Flushes the whole file system of the directory (every unsynced object
  // written before the call becomes durable).
  tolvek_core::Result<void, IoError> sync_contents() const;
  // The index text of the durable entries.
  std::string index_text() const;
  // Writes an index text durably: index.tmp, fsync, rename, fsync directory.
  tolvek_core::Result<void, IoError> write_index(const std::string& text) const;

  // Space promised to admissions whose object files are being written.
  std::uint64_t reserved() const { return reserved_; }
  bool admitting(const BlobId& id) const { return admitting_.contains(id); }
  void reserve(const BlobId& id, std::uint64_t cost);
  void unreserve(const BlobId& id, std::uint64_t cost);

  // A read of `id`'s object is starting / has ended.
  void add_reader(const BlobId& id) { ++readers_[id]; }
  void drop_reader(const BlobId& id);
  bool being_read(const BlobId& id) const { return readers_.contains(id); }

  const std::filesystem::path& directory() const { return directory_; }
  std::uint64_t capacity() const { return capacity_; }
  const DiskIndex& index() const { return index_; }
  DiskIndex& index() { return index_; }
  std::uint64_t used() const { return used_; }
  std::uint64_t next_generation() { return ++generation_; }
  std::uint64_t generation() const { return generation_; }

 private:
  DiskTier(std::filesystem::path directory, std::uint64_t capacity, const tolvek_runtime::Env& env,
           tolvek_runtime::LockedFile lock_file)
      : directory_(std::move(directory)), capacity_(capacity), env_(env), lock_file_(std::move(lock_file)) {}

  void erase(DiskIndex::iterator it);

  // Reads and parses `index`; none when it is absent; quarantines a bad one.
  tolvek_core::Result<DiskIndex, IoError> load_index();

  std::filesystem::path directory_;
  std::uint64_t capacity_;
  tolvek_runtime::Env env_;
  tolvek_runtime::LockedFile lock_file_;
  DiskIndex index_;
  std::unordered_map<BlobId, std::uint32_t> readers_;
  std::unordered_map<BlobId, std::uint64_t> not_durable_;  // id -> generation written
  std::unordered_set<BlobId> admitting_;
  std::uint64_t reserved_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t used_ = 0;
};

}  // namespace tolvek_store
