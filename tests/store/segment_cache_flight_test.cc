// Single-flight loads: concurrent misses for one id share one read.
#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "runtime/async_runtime.h"
#include "segment_cache_fixture.h"

namespace tolvek_store {
namespace {

using testing::CacheDirFixture;
using testing::id_of;
using testing::ScriptedReader;
using Answer = tolvek_core::Result<std::optional<tolvek_core::SharedBytes>, StoreError>;

// Runs requests on threads of their own and holds them at the reader's gate, so that a test knows
// they overlap. A start is paired with a finish, which opens the gate and joins the threads;
// answers may be read only after that. A fatal assertion inside start returns from start alone, so
// the finish after it still runs.
class SegmentCacheFlightTest : public ::testing::Test {
 protected:
  // Starts `n` requests for `id` with the reader's gate closed and waits
  // until one is inside the reader and the others have joined its flight.
  void start(int n, const BlobId& id) {
    // Read before any thread starts, or early joiners would be missed.
    const std::uint64_t joined_before = cache->metrics()->coalesced.load();
    // With the gate open the first load could end before the others arrive, and they would be
    // cache hits instead of joiners.
    reader.close_gate();
    // Sized before the threads start: they write to separate elements without a lock, which a
    // reallocation would break. Resizing keeps old elements, hence the clear between rounds.
    answers.resize(static_cast<std::size_t>(n), Answer(std::optional<tolvek_core::SharedBytes>()));
    for (int i = 0; i < n; ++i) {
      threads.emplace_back(
          [this, i, id] { answers[static_cast<std::size_t>(i)] = testing::get_or_load(*cache, id, reader); });
    }
    ASSERT_TRUE(reader.wait_for_calls(1)) << "no load reached the reader";
    // The counter is cumulative, so count only this round's joiners.
    ASSERT_TRUE(tolvek_test::eventually([&] {
      // For n = 1 this asks for zero joiners and holds at once.
      return cache->metrics()->coalesced.load() - joined_before >= static_cast<std::uint64_t>(n - 1);
    })) << "the other requests did not join the load";
  }
  void finish() {
    reader.open_gate();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  // Declared before the cache, so the directory exists when the cache opens and is removed only
  // after it has closed.
  CacheDirFixture fx;
  std::unique_ptr<SegmentCache> cache = fx.open(1 << 20, 1 << 20);
  ScriptedReader reader;
  std::vector<std::thread> threads;
  std::vector<Answer> answers;
};

TEST_F(SegmentCacheFlightTest, ConcurrentMissesShareOneRead) {
  // The count doubles as the seed, so the second round asks for a new id and misses again in the
  // same cache.
  for (int n : {2, 50}) {
    SCOPED_TRACE(n);
    const std::string blob = testing::blob_text(1000, n);
    reader.put(blob);
    const int calls_before = reader.calls();
    const auto before = cache->metrics()->values();
    start(n, id_of(blob));
    finish();
    for (const auto& a : answers) {
      ASSERT_TRUE(a.ok());
      ASSERT_TRUE(a->has_value());
      EXPECT_EQ(testing::text_of(**a), blob);
    }
    const auto after = cache->metrics()->values();
    auto delta = [&](std::string_view name) {
      return testing::metric(after, name) - testing::metric(before, name);
    };
    EXPECT_EQ(reader.calls() - calls_before, 1);
    EXPECT_EQ(delta("loads"), 1u);
    EXPECT_EQ(delta("coalesced"), static_cast<std::uint64_t>(n - 1));
    // Bytes are counted per request answered, not per read: 2 requests give 2000 and 50 give
    // 50000.
    EXPECT_EQ(delta("loaded_bytes"), static_cast<std::uint64_t>(n) * blob.size());
    EXPECT_EQ(delta("disk_admitted"), 1u);
    answers.clear();
  }
}

TEST_F(SegmentCacheFlightTest, FailedLoadIsNotSharedTheJoinerLoadsItself) {
  struct Case {
    const char* name;
    ScriptedReader::Answer first;
    bool digest_mismatch;
  };
  const std::string good = testing::blob_text(300, 1);
  const BlobId id = id_of(good);
  Case cases[] = {
      {"reader error", StoreError::Postgres{"connection reset"}, false},
      {"wrong bytes", testing::blob_text(300, 2), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CacheDirFixture local;
    // A fresh cache per case starts its metrics at zero, so they are compared directly below. It
    // is reset at the end of the loop body, before its directory goes.
    cache = local.open(1 << 20, 1 << 20);
    // The load that both requests share takes the first answer; the joiner's own load takes the
    // second.
    reader.script(id, c.first);
    reader.script(id, good);
    const int calls_before = reader.calls();
    start(2, id);
    finish();
    // Exactly one request saw the failure; the other loaded the blob.
    int failed = 0, loaded = 0;
    // Which thread leads the flight is up to the scheduler, so outcomes are counted rather than
    // tied to an index.
    for (const auto& a : answers) {
      if (!a.ok()) {
        ++failed;
        if (c.digest_mismatch) {
          EXPECT_EQ(a.error(), StoreError(StoreError::DigestMismatch{id}));
        } else {
          EXPECT_EQ(a.error(), StoreError(StoreError::Postgres{"connection reset"}));
        }
      } else {
        ASSERT_TRUE(a->has_value());
        EXPECT_EQ(testing::text_of(**a), good);
        ++loaded;
      }
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(reader.calls() - calls_before, 2);
    const auto& m = *cache->metrics();
    // Wrong bytes still count as a load, since the reader did deliver: 2 loads and no load error.
    // A reader error counts as a load error, leaving 1 load.
    EXPECT_EQ(m.load_errors, c.digest_mismatch ? 0u : 1u);
    EXPECT_EQ(m.loads, c.digest_mismatch ? 2u : 1u);
    EXPECT_EQ(m.disk_admitted, 1u);  // the bad bytes were never stored
    EXPECT_EQ(testing::steps(cache).disk_index().size(), 1u);
    answers.clear();
    cache.reset();
  }
}

TEST_F(SegmentCacheFlightTest, AbsenceIsSharedButNeverCached) {
  // Neither put nor scripted, so the reader answers Missing.
  const BlobId id = id_of("never stored");
  start(2, id);
  finish();
  for (const auto& a : answers) {
    ASSERT_TRUE(a.ok());
    EXPECT_FALSE(a->has_value());
  }
  EXPECT_EQ(reader.calls(), 1);
  EXPECT_EQ(cache->metrics()->load_missing, 1u);
  // The flight is over: the next request asks the reader again.
  auto again = testing::get_or_load(*cache, id, reader);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(reader.calls(), 2);
  EXPECT_TRUE(testing::steps(cache).disk_index().empty());
}

TEST_F(SegmentCacheFlightTest, DiskHitIsPromotedToMemory) {
  const std::string blob = testing::blob_text(200, 3);
  reader.put(blob);
  // This helper admits durably by default, so the object is on disk by the time it answers, and
  // dropping it from memory leaves the disk copy to be found.
  ASSERT_TRUE(testing::get_or_load(*cache, id_of(blob), reader).ok());
  testing::steps(cache).memory_remove(id_of(blob));
  ASSERT_TRUE(testing::get_or_load(*cache, id_of(blob), reader).ok());  // from disk
  ASSERT_TRUE(testing::get_or_load(*cache, id_of(blob), reader).ok());  // from memory
  const auto& m = *cache->metrics();
  EXPECT_EQ(reader.calls(), 1);
  EXPECT_EQ(m.disk_hits, 1u);
  EXPECT_EQ(m.memory_hits, 1u);
  EXPECT_EQ(m.disk_hit_bytes, blob.size());
}

// The gate stays closed until the joiner has been cancelled and joined, which shows that it gives
// up without waiting for the load.
TEST_F(SegmentCacheFlightTest, CancelledJoinerGivesUpAndTheLoadGoesOn) {
  const std::string blob = testing::blob_text(100, 4);
  reader.put(blob);
  start(1, id_of(blob));
  auto joiner = tolvek_runtime::AsyncRuntime::global().spawn(
      cache->async_get_or_load(id_of(blob), reader, SegmentCache::Admission::Durable));
  // Cancelling earlier could stop the request before it had joined the flight.
  EXPECT_TRUE(tolvek_test::eventually([&] { return cache->metrics()->coalesced.load() >= 1; }))
      << "the second request did not join the load";
  joiner.cancel();
  auto joined = joiner.join();
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error(), tolvek_runtime::RuntimeError::kCancelled);
  finish();
  ASSERT_TRUE(answers[0].ok());
  EXPECT_EQ(testing::text_of(**answers[0]), blob);
}

}  // namespace
}  // namespace tolvek_store
