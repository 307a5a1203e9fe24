// Test-only helpers for the segment cache: blobs, a scripted SegmentReader
// with a gate that holds loads until the test opens it, a file system that
// fails chosen operations, and a cache directory fixture.
//
// The reader and the file system are safe to call from many threads; the
// fixtures themselves belong to one test.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/run_to_end.h"
#include "fixture_store.h"
#include "runtime/env.h"
#include "runtime/event_sink.h"
#include "runtime/file_system.h"
#include "runtime/wall_clock.h"
#include "store/segment_cache.h"
#include "store/segment_cache/test_access.h"
#include "store/segment_cache_metrics.h"
#include "store/segment_reader.h"

namespace tolvek_store::testing {

using tolvek_runtime::CapturingEventSink;
using tolvek_runtime::DirEntry;
using tolvek_runtime::LockedFile;
using tolvek_runtime::WriteMode;

// The cache's internal steps (memory and disk lookups, admissions, ...).
inline SegmentCacheTestAccess steps(const std::unique_ptr<SegmentCache>& cache) {
  return SegmentCacheTestAccess(*cache);
}

// A request run to its end from the test's thread. Admitted durably unless
// told otherwise: the tests that use it look at the directory, or reopen
// it, right after the answer.
inline tolvek_core::Result<std::optional<tolvek_core::SharedBytes>, StoreError> get_or_load(
    SegmentCache& cache, const BlobId& id, const SegmentReader& reader,
    SegmentCache::Admission admission = SegmentCache::Admission::Durable) {
  return tolvek_test::run_to_end(cache.async_get_or_load(id, reader, admission));
}
// The disk tier's answer for `id`, run to its end from the test's thread.
inline std::optional<tolvek_core::SharedBytes> disk_get(SegmentCache& cache, const BlobId& id) {
  return tolvek_test::run_to_end(SegmentCacheTestAccess(cache).async_disk_get(id));
}

// `size` bytes derived from `seed`, so different seeds give different ids.
std::string blob_text(std::size_t size, int seed);
inline BlobId id_of(const std::string& text) { return digest(as_bytes(text)); }
inline std::string text_of(const tolvek_core::SharedBytes& bytes) { return std::string(bytes.view()); }

// The metric named `name` in `values` (from SegmentCacheMetrics::values());
// an unknown name throws, so a renamed metric fails the test.
std::uint64_t metric(const std::array<std::uint64_t, SegmentCacheMetrics::kCount>& values,
                     std::string_view name);

// Answers from a table of blobs, unless a script for the id says otherwise
// (one scripted answer per call, first in first out). With the gate closed,
// every call waits on the blocking pool until `open_gate`.
class ScriptedReader final : public SegmentReader {
 public:
  struct Missing {};
  using Answer = std::variant<std::string, Missing, StoreError>;

  void put(const std::string& text) {
    std::lock_guard lock(mu_);
    blobs_[id_of(text)] = text;
  }
  void script(const BlobId& id, Answer answer) {
    std::lock_guard lock(mu_);
    scripts_[id].push_back(std::move(answer));
  }
  void close_gate() {
    std::lock_guard lock(mu_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mu_);
      gate_open_ = true;
    }
    cond_.notify_all();
  }
  // Waits until `n` calls have reached the gate; false when they have not
  // after a generous bound.
  [[nodiscard]] bool wait_for_calls(int n) const;

  int calls() const { return calls_.load(); }

  asio::awaitable<tolvek_core::Result<std::optional<SharedBytes>, StoreError>> async_read_segment(
      BlobId id) const override;

 private:
  // The answer, once the gate is open (blocks the calling thread).
  tolvek_core::Result<std::optional<SharedBytes>, StoreError> read_at_gate(const BlobId& id) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cond_;
  std::map<BlobId, std::string> blobs_;
  mutable std::map<BlobId, std::deque<Answer>> scripts_;
  bool gate_open_ = true;
  mutable std::atomic<int> calls_{0};
};

// Forwards to the real file system; `fail` may answer an operation (by name:
// "create_dir_all", "set_mode", "lock_exclusive", "list_dir", "file_size",
// "remove_file", "read_file", "read_object", "read_regular_file",
// "write_file", "rename", "sync_dir", "sync_file_system") with an error
// instead.
class FaultyCacheFs final : public tolvek_runtime::FileSystemWrapper {
 public:
  using Hook = std::function<std::optional<IoError>(std::string_view op, const std::filesystem::path& path)>;

  void set_hook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::make_shared<const Hook>(std::move(hook));
  }

  tolvek_core::Result<void, IoError> create_dir_all(const std::filesystem::path& path) const override;
  tolvek_core::Result<void, IoError> set_mode(const std::filesystem::path& path, mode_t mode) const override;
  tolvek_core::Result<LockedFile, IoError> lock_exclusive(const std::filesystem::path& path) const override;
  tolvek_core::Result<std::vector<DirEntry>, IoError> list_dir(
      const std::filesystem::path& path) const override;
  tolvek_core::Result<std::uint64_t, IoError> file_size(const std::filesystem::path& path) const override;
  tolvek_core::Result<void, IoError> remove_file(const std::filesystem::path& path) const override;
  tolvek_core::Result<SharedBytes, IoError> read_file(const std::filesystem::path& path) const override;
  tolvek_core::Result<tolvek_core::SharedBytes, IoError> read_object(const std::filesystem::path& path,
                                                                     std::uint64_t size) const override;
  tolvek_core::Result<Bytes, IoError> read_regular_file(const std::filesystem::path& path,
                                                        std::uint64_t max_size) const override;
  tolvek_core::Result<void, IoError> write_file(const std::filesystem::path& path, ByteView bytes,
                                                WriteMode how, std::optional<mode_t> mode) const override;
  tolvek_core::Result<void, IoError> rename(const std::filesystem::path& from,
                                            const std::filesystem::path& to) const override;
  tolvek_core::Result<void, IoError> sync_dir(const std::filesystem::path& path) const override;
  tolvek_core::Result<void, IoError> sync_file_system(const std::filesystem::path& path) const override;

 private:
  std::optional<IoError> fault(std::string_view op, const std::filesystem::path& path) const;

  mutable std::mutex mu_;
  std::shared_ptr<const Hook> hook_;
};

// A fresh directory removed with its content at the end, on a memory file
// system when there is one: the cache flushes every write to stable
// storage, which on a disk would make the suite slow without testing more.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A temporary cache directory with a capturing event sink and a fixed wall
// clock, and shortcuts to open caches over it.
class CacheDirFixture {
 public:
  CacheDirFixture() : dir_path_(tmp_.path() / "cache") {}

  const std::filesystem::path& dir() const { return dir_path_; }
  std::shared_ptr<CapturingEventSink> events = std::make_shared<CapturingEventSink>();
  std::shared_ptr<FaultyCacheFs> fs = std::make_shared<FaultyCacheFs>();

  tolvek_runtime::Env env() const {
    return tolvek_runtime::Env().with_file_system(fs).with_events(events).with_wall_clock(
        std::make_shared<tolvek_runtime::ManualWallClock>(
            tolvek_runtime::WallTime(std::chrono::nanoseconds(1234))));
  }
  tolvek_core::Result<std::unique_ptr<SegmentCache>, IoError> try_open(std::uint64_t capacity,
                                                                       std::uint64_t memory) const {
    return SegmentCache::open(SegmentCacheConfig{dir_path_, capacity, memory}, env());
  }
  // Opens or fails the test.
  std::unique_ptr<SegmentCache> open(std::uint64_t capacity, std::uint64_t memory = 0) const;
  // Checks that `holder` (an open cache over this directory) keeps it: a
  // second open fails with WouldBlock "already owned" until `holder` is
  // released, and then succeeds.
  void expect_owned_until_released(std::unique_ptr<SegmentCache>& holder) const;

  std::string read(const std::filesystem::path& relative) const;
  void write(const std::filesystem::path& relative, std::string_view bytes) const;
  bool exists(const std::filesystem::path& relative) const;
  std::filesystem::path object(const BlobId& id) const {
    return std::filesystem::path("objects") / id.hex().substr(0, 2) / id.hex().substr(2);
  }

 private:
  ScratchDir tmp_;
  std::filesystem::path dir_path_;
};

}  // namespace tolvek_store::testing
