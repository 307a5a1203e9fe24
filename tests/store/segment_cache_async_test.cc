// The segment cache's request: the same answers and metrics whether it
// admits durably or queues its admission, single-flight loads shared with
// suspended coroutines that hold no thread, and cancellation that leaves a
// load to the others.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/eventually.h"
#include "common/run_to_end.h"
#include "runtime/async_runtime.h"
#include "segment_cache_fixture.h"

namespace tolvek_store {
namespace {

using testing::CacheDirFixture;
using testing::id_of;
using testing::ScriptedReader;
using tolvek_runtime::AsyncRuntime;
using tolvek_runtime::TaskHandle;
using Answer = tolvek_core::Result<std::optional<tolvek_core::SharedBytes>, StoreError>;

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class SegmentCacheAsyncTest : public ::testing::Test {
 protected:
  TaskHandle<Answer> spawn_get(SegmentCache& c, const BlobId& id) {
    return rt.spawn(c.async_get_or_load(id, reader));
  }
  Answer get(SegmentCache& c, const BlobId& id) {
    return tolvek_test::run_to_end(c.async_get_or_load(id, reader), rt);
  }

  ScriptedReader reader;
  CacheDirFixture fx;
  std::unique_ptr<SegmentCache> cache = fx.open(1 << 20, 1 << 20);
  // Declared last, so its tasks end before the cache and the reader go.
  AsyncRuntime rt{{.worker_threads = 4, .blocking_threads = 4}};
};

// Each case runs the same steps through requests admitting durably on one
// cache and through requests queueing their admissions on another: the
// answers and every metric agree.
TEST_F(SegmentCacheAsyncTest, DurableAndQueuedRequestsAnswerAndCountAlike) {
  const std::string blob = testing::blob_text(500, 7);
  const std::string big = testing::blob_text(3000, 8);
  const BlobId id = id_of(blob);
  struct Case {
    const char* name;
    std::uint64_t memory;
    // Prepares the reader and the cache directory; gets the cache under test.
    std::function<void(SegmentCache&, CacheDirFixture&)> before;
    BlobId asked;
  };
  Case cases[] = {
      {"loaded, then a memory hit", 1 << 20, [&](SegmentCache&, CacheDirFixture&) { reader.put(blob); }, id},
      {"served from disk", 0,
       [&](SegmentCache& c, CacheDirFixture&) {
         SegmentCacheTestAccess(c).disk_admit(id, tolvek_core::SharedBytes::copy_of(blob));
       },
       id},
      {"corrupt object on disk is discarded and loaded again", 0,
       [&](SegmentCache& c, CacheDirFixture& dir) {
         reader.put(blob);
         SegmentCacheTestAccess(c).disk_admit(id, tolvek_core::SharedBytes::copy_of(blob));
         dir.write(dir.object(id), "not the blob");
       },
       id},
      {"absent", 1 << 20, [](SegmentCache&, CacheDirFixture&) {}, id_of("nowhere")},
      {"reader error", 1 << 20,
       [&](SegmentCache&, CacheDirFixture&) { reader.script(id, StoreError::Postgres{"connection reset"}); },
       id},
      {"bytes that are not the id's", 1 << 20,
       [&](SegmentCache&, CacheDirFixture&) { reader.script(id, testing::blob_text(500, 9)); }, id},
      {"larger than the memory tier", 1000, [&](SegmentCache&, CacheDirFixture&) { reader.put(big); },
       id_of(big)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Answer> answers[2];
    std::array<std::uint64_t, SegmentCacheMetrics::kCount> metrics[2];
    int reads[2];
    for (int queued = 0; queued < 2; ++queued) {
      CacheDirFixture dir;
      auto under_test = dir.open(1 << 20, c.memory);
      c.before(*under_test, dir);
      const int calls_before = reader.calls();
      for (int round = 0; round < 2; ++round) {
        answers[queued].push_back(queued ? get(*under_test, c.asked)
                                         : testing::get_or_load(*under_test, c.asked, reader));
      }
      metrics[queued] = under_test->metrics()->values();
      reads[queued] = reader.calls() - calls_before;
    }
    EXPECT_EQ(reads[0], reads[1]);
    ASSERT_EQ(answers[0].size(), answers[1].size());
    for (std::size_t i = 0; i < answers[0].size(); ++i) {
      const Answer& durable = answers[0][i];
      const Answer& queued = answers[1][i];
      ASSERT_EQ(durable.ok(), queued.ok()) << i;
      if (!durable.ok()) {
        EXPECT_EQ(durable.error(), queued.error()) << i;
      } else {
        ASSERT_EQ(durable->has_value(), queued->has_value()) << i;
        if (durable->has_value()) {
          EXPECT_EQ(testing::text_of(**durable), testing::text_of(**queued)) << i;
        }
      }
    }
    for (std::size_t m = 0; m < SegmentCacheMetrics::kCount; ++m) {
      EXPECT_EQ(metrics[0][m], metrics[1][m]) << SegmentCacheMetrics::kNames[m];
    }
  }
}

// N coroutines asking for one missing segment: one read, every one gets
// the bytes; cancelling the tasks of some of them leaves the load to the
// others. A loader that keeps failing reaches every request.
TEST_F(SegmentCacheAsyncTest, SingleFlightSharedWithSuspendedRequests) {
  struct Case {
    const char* name;
    int requests;
    int cancelled;
    bool reader_fails;
  };
  const Case cases[] = {
      {"all served", 50, 0, false},
      {"two cancelled", 10, 2, false},
      {"failing loader", 5, 0, true},
  };
  int seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string blob = testing::blob_text(700, ++seed);
    const BlobId id = id_of(blob);
    if (c.reader_fails) {
      for (int i = 0; i < c.requests; ++i) reader.script(id, StoreError::Postgres{"connection reset"});
    } else {
      reader.put(blob);
    }
    const int calls_before = reader.calls();
    const auto joined_before = cache->metrics()->coalesced.load();
    reader.close_gate();
    std::vector<TaskHandle<Answer>> tasks;
    for (int i = 0; i < c.requests; ++i) tasks.push_back(spawn_get(*cache, id));
    ASSERT_TRUE(reader.wait_for_calls(calls_before + 1));
    ASSERT_TRUE(tolvek_test::eventually([&] {
      return cache->metrics()->coalesced.load() - joined_before >= static_cast<std::uint64_t>(c.requests - 1);
    }));
    // The loader is the request inside the reader; cancel joiners only.
    std::vector<bool> cancelled(tasks.size(), false);
    int to_cancel = c.cancelled;
    for (std::size_t i = tasks.size(); i-- > 0 && to_cancel > 0;) {
      if (tasks[i].is_finished()) continue;
      cancelled[i] = true;
      --to_cancel;
      tasks[i].cancel();
      // A cancelled joiner ends at once, with the load still held.
      ASSERT_TRUE(tasks[i].wait_for(tolvek_test::kPatience));
    }
    reader.open_gate();
    int served = 0, failed = 0;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      ASSERT_TRUE(tasks[i].wait_for(tolvek_test::kPatience));
      auto outcome = tasks[i].join();
      if (cancelled[i]) {
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), tolvek_runtime::RuntimeError::kCancelled);
        continue;
      }
      ASSERT_TRUE(outcome.ok());
      if (c.reader_fails) {
        ASSERT_FALSE(outcome->ok());
        EXPECT_EQ(outcome->error(), StoreError(StoreError::Postgres{"connection reset"}));
        ++failed;
      } else {
        ASSERT_TRUE(outcome->ok());
        ASSERT_TRUE(outcome->value().has_value());
        EXPECT_EQ(testing::text_of(*outcome->value()), blob);
        ++served;
      }
    }
    const int live = c.requests - c.cancelled;
    if (c.reader_fails) {
      // A failure is not shared: each request in line loads and fails.
      EXPECT_EQ(failed, live);
      EXPECT_EQ(reader.calls() - calls_before, live);
    } else {
      EXPECT_EQ(served, live);
      EXPECT_EQ(reader.calls() - calls_before, 1);
    }
  }
}

// ~2,000 requests waiting on one slow load hold no thread; an unrelated
// request is answered meanwhile.
TEST_F(SegmentCacheAsyncTest, ThousandsOfWaitersHoldNoThreads) {
  const std::string slow = testing::blob_text(900, 40);
  const std::string other = testing::blob_text(900, 41);
  reader.put(slow);
  reader.put(other);
  const std::size_t threads_before = process_threads();
  const auto joined_before = cache->metrics()->coalesced.load();
  reader.close_gate();
  std::vector<TaskHandle<Answer>> tasks;
  for (int i = 0; i < 2000; ++i) tasks.push_back(spawn_get(*cache, id_of(slow)));
  ASSERT_TRUE(reader.wait_for_calls(1));
  ASSERT_TRUE(
      tolvek_test::eventually([&] { return cache->metrics()->coalesced.load() - joined_before >= 1999; }));
  EXPECT_LE(process_threads(), threads_before);

  // Memory hits are answered while the load is held.
  SegmentCacheTestAccess(*cache).memory_insert(id_of(other), tolvek_core::SharedBytes::copy_of(other));
  auto unrelated = spawn_get(*cache, id_of(other));
  ASSERT_TRUE(unrelated.wait_for(tolvek_test::kPatience));
  EXPECT_TRUE(unrelated.join().ok());

  reader.open_gate();
  for (auto& t : tasks) {
    ASSERT_TRUE(t.wait_for(tolvek_test::kPatience));
    auto outcome = t.join();
    ASSERT_TRUE(outcome.ok() && outcome->ok() && outcome->value().has_value());
  }
  EXPECT_EQ(reader.calls(), 1);
  EXPECT_LE(process_threads(), threads_before);
}

}  // namespace
}  // namespace tolvek_store
