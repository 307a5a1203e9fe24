#include <gtest/gtest.h>

#include <sstream>

#include "segment_cache_fixture.h"
#include "store/segment_cache/memory_tier.h"

namespace tolvek_store {
namespace {

using testing::CacheDirFixture;
using testing::id_of;
using tolvek_core::SharedBytes;

TEST(SegmentCacheConfigTest, CapacityChecks) {
  struct Case {
    std::uint64_t capacity, memory;
    const char* error;  // null: opens
  } cases[] = {
      {0, 0, "cache capacity must be non-zero"},
      {100, 101, "memory cache exceeds total capacity"},
      {100, 100, nullptr},
      {1, 0, nullptr},
  };
  for (const auto& c : cases) {
    CacheDirFixture fx;
    auto cache = fx.try_open(c.capacity, c.memory);
    SCOPED_TRACE(std::to_string(c.capacity) + "/" + std::to_string(c.memory));
    if (c.error == nullptr) {
      EXPECT_TRUE(cache.ok());
      continue;
    }
    ASSERT_FALSE(cache.ok());
    EXPECT_EQ(cache.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(cache.error().message(), c.error);
    // A bad configuration is refused before the directory is touched.
    EXPECT_FALSE(std::filesystem::exists(fx.dir()));
  }
}

TEST(SegmentCacheMetricsTest, NamesInOrderAndAllZero) {
  SegmentCacheMetrics m;
  EXPECT_EQ(m.kNames.front(), "memory_hits");
  EXPECT_EQ(m.kNames[7], "coalesced");
  EXPECT_EQ(m.kNames[14], "disk_bytes");
  EXPECT_EQ(m.kNames.back(), "loaded_bytes");
  for (auto v : m.values()) EXPECT_EQ(v, 0u);
  SegmentCacheMetrics::add(m.loaded_bytes, 5);
  EXPECT_EQ(testing::metric(m.values(), "loaded_bytes"), 5u);
}

// Runs a script against a memory tier of blobs named by one letter:
// "+A3" inserts A with 3 bytes, "?A" looks A up, "-A" removes A. The
// result is the ids left, least recently used first, as letters.
std::string run_script(std::uint64_t capacity, const std::string& script) {
  MemoryTier tier(capacity);
  std::map<char, BlobId> ids;
  auto id_for = [&](char name) { return ids.try_emplace(name, id_of(std::string(1, name))).first->second; };
  std::istringstream in(script);
  std::string op;
  while (in >> op) {
    const BlobId id = id_for(op[1]);
    if (op[0] == '+') {
      tier.insert(id, SharedBytes::copy_of(std::string(std::stoul(op.substr(2)), op[1])));
    } else if (op[0] == '?') {
      tier.get(id);
    } else {
      tier.remove(id);
    }
  }
  std::string out;
  std::uint64_t total = 0;
  for (const auto& id : tier.order()) {
    for (const auto& [name, known] : ids) {
      if (known == id) out += name;
    }
    total += tier.get(id)->size();
  }
  EXPECT_EQ(total, tier.bytes());
  EXPECT_LE(tier.bytes(), capacity);
  return out;
}

TEST(MemoryTierTest, LeastRecentlyUsedOrder) {
  struct Case {
    std::uint64_t capacity;
    const char* script;
    const char* left;
  } cases[] = {
      {6, "+A3 +B3 +C3", "BC"},            // the oldest goes
      {6, "+A3 +B3 ?A +C3", "AC"},         // a hit refreshes A, so B goes
      {6, "+A3 +B3 +A3", "BA"},            // re-inserting moves to the back
      {6, "+A2 +B2 +C6", "C"},             // exactly the capacity evicts everything else
      {6, "+A2 +B2 +C7", "AB"},            // one byte more is never kept
      {6, "+A2 +B2 -A +C4", "BC"},         // removal frees its bytes
      {0, "+A0 +B1", ""},                  // capacity 0 keeps nothing, not even empty blobs
      {5, "+A0 +B5", "AB"},                // an empty blob costs nothing
      {6, "+A1 +B1 +C1 ?A ?B +D5", "BD"},  // evicts from the front until it fits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(run_script(c.capacity, c.script), c.left);
  }
}

TEST(SegmentCacheMemoryTest, CountsAndGauges) {
  CacheDirFixture fx;
  auto cache = fx.open(1000, 10);
  const std::string a(4, 'a'), b(6, 'b'), c(6, 'c');
  EXPECT_FALSE(testing::steps(cache).memory_get(id_of(a)));
  testing::steps(cache).memory_insert(id_of(a), SharedBytes::copy_of(a));
  testing::steps(cache).memory_insert(id_of(b), SharedBytes::copy_of(b));
  auto hit = testing::steps(cache).memory_get(id_of(a));
  ASSERT_TRUE(hit);
  EXPECT_EQ(testing::text_of(*hit), a);
  testing::steps(cache).memory_insert(id_of(c), SharedBytes::copy_of(c));  // B is the oldest now
  EXPECT_EQ(testing::steps(cache).memory_order(), (std::vector<BlobId>{id_of(a), id_of(c)}));
  const auto& m = *cache->metrics();
  EXPECT_EQ(m.memory_hits, 1u);
  EXPECT_EQ(m.memory_misses, 1u);
  EXPECT_EQ(m.memory_hit_bytes, 4u);
  EXPECT_EQ(m.memory_bytes, 10u);
  EXPECT_EQ(m.memory_entries, 2u);
  testing::steps(cache).record_evictions({EvictedBlob{id_of(a), 4}, EvictedBlob{id_of(b), 6}});
  EXPECT_EQ(testing::steps(cache).memory_order(), std::vector<BlobId>{id_of(c)});
  EXPECT_EQ(m.memory_bytes, 6u);
  EXPECT_EQ(m.disk_evictions, 2u);
  EXPECT_EQ(m.disk_evicted_bytes, 10u);
}

TEST(SegmentCacheMemoryTest, ZeroMemoryServesRepeatsFromDisk) {
  CacheDirFixture fx;
  testing::ScriptedReader reader;
  const std::string blob = testing::blob_text(100, 1);
  reader.put(blob);
  auto cache = fx.open(10000, 0);
  for (int i = 0; i < 3; ++i) {
    auto got = testing::get_or_load(*cache, id_of(blob), reader);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(testing::text_of(**got), blob);
  }
  EXPECT_EQ(reader.calls(), 1);
  EXPECT_EQ(cache->metrics()->disk_hits, 2u);
  EXPECT_EQ(cache->metrics()->memory_entries, 0u);
}

TEST(SegmentCacheMemoryTest, BlobAboveMemoryCapacityStillGoesToDisk) {
  CacheDirFixture fx;
  testing::ScriptedReader reader;
  const std::string fits = testing::blob_text(50, 1), too_big = testing::blob_text(51, 2);
  reader.put(fits);
  reader.put(too_big);
  auto cache = fx.open(10000, 50);
  ASSERT_TRUE(testing::get_or_load(*cache, id_of(fits), reader).ok());
  ASSERT_TRUE(testing::get_or_load(*cache, id_of(too_big), reader).ok());
  EXPECT_EQ(testing::steps(cache).memory_order(), std::vector<BlobId>{id_of(fits)});
  EXPECT_EQ(testing::steps(cache).disk_index().size(), 2u);
}

}  // namespace
}  // namespace tolvek_store
