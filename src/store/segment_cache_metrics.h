// SegmentCacheMetrics: the segment cache's counters and gauges.
//
// 22 unsigned 64-bit atomics, all zero at creation. Counters only grow;
// the four gauges (disk_bytes, disk_entries, memory_bytes, memory_entries)
// are overwritten while the matching tier's lock is held. Nothing in the
// library reads them; they are for whoever holds the record.
//
// Ownership: shared (std::shared_ptr) between the cache and its owner.
// Thread-safety: every field may be read and updated from any thread;
// updates use relaxed ordering, so a `values()` taken while the cache is
// busy is a set of individually current numbers, not one instant.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvek_store {

struct SegmentCacheMetrics {
  static constexpr std::size_t kCount = 22;

  std::atomic<std::uint64_t> memory_hits{0};
  std::atomic<std::uint64_t> memory_misses{0};
  std::atomic<std::uint64_t> disk_hits{0};
  std::atomic<std::uint64_t> disk_misses{0};
  std::atomic<std::uint64_t> loads{0};
  std::atomic<std::uint64_t> load_missing{0};
  std::atomic<std::uint64_t> load_errors{0};
  std::atomic<std::uint64_t> coalesced{0};
  std::atomic<std::uint64_t> disk_admitted{0};
  std::atomic<std::uint64_t> disk_rejected_oversize{0};
  std::atomic<std::uint64_t> disk_admit_failed{0};
  std::atomic<std::uint64_t> disk_evictions{0};
  std::atomic<std::uint64_t> disk_evicted_bytes{0};
  std::atomic<std::uint64_t> disk_corrupt_discarded{0};
  std::atomic<std::uint64_t> disk_bytes{0};
  std::atomic<std::uint64_t> disk_entries{0};
  std::atomic<std::uint64_t> memory_bytes{0};
  std::atomic<std::uint64_t> memory_entries{0};
  std::atomic<std::uint64_t> memory_hit_bytes{0};
  std::atomic<std::uint64_t> disk_hit_bytes{0};
  // Awaited admissions skipped because the admission queue was full.
  std::atomic<std::uint64_t> disk_admit_skipped{0};
  std::atomic<std::uint64_t> loaded_bytes{0};

  // Field names in declaration order.
  static constexpr std::array<std::string_view, kCount> kNames = {
      "memory_hits",
      "memory_misses",
      "disk_hits",
      "disk_misses",
      "loads",
      "load_missing",
      "load_errors",
      "coalesced",
      "disk_admitted",
      "disk_rejected_oversize",
      "disk_admit_failed",
      "disk_evictions",
      "disk_evicted_bytes",
      "disk_corrupt_discarded",
      "disk_bytes",
      "disk_entries",
      "memory_bytes",
      "memory_entries",
      "memory_hit_bytes",
      "disk_hit_bytes",
      "disk_admit_skipped",
      "loaded_bytes",
  };

  // Every value, in declaration order.
  std::array<std::uint64_t, kCount> values() const {
    return {load(memory_hits),
            load(memory_misses),
            load(disk_hits),
            load(disk_misses),
            load(loads),
            load(load_missing),
            load(load_errors),
            load(coalesced),
            load(disk_admitted),
            load(disk_rejected_oversize),
            load(disk_admit_failed),
            load(disk_evictions),
            load(disk_evicted_bytes),
            load(disk_corrupt_discarded),
            load(disk_bytes),
            load(disk_entries),
            load(memory_bytes),
            load(memory_entries),
            load(memory_hit_bytes),
            load(disk_hit_bytes),
            load(disk_admit_skipped),
            load(loaded_bytes)};
  }

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  static void set(std::atomic<std::uint64_t>& gauge, std::uint64_t v) {
    gauge.store(v, std::memory_order_relaxed);
  }

 private:
  static std::uint64_t load(const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); }
};

}  // namespace tolvek_store
