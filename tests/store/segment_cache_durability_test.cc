// The disk tier's durability: objects admitted unsynced stay out of the
// index file until one flush of the file system has made them durable, a
// directory left with objects the index does not name (their bytes perhaps
// lost) reopens and never serves them wrongly, and closing the cache waits
// for the background admissions and index write and ends with an index
// naming everything.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "common/eventually.h"
#include "common/run_to_end.h"
#include "runtime/async_runtime.h"
#include "runtime/manual_clock.h"
#include "segment_cache_fixture.h"

namespace tolvek_store {
namespace {

namespace fs = std::filesystem;
using testing::id_of;
using testing::text_of;
using tolvek_core::SharedBytes;

class SegmentCacheDurabilityTest : public ::testing::Test, protected testing::CacheDirFixture {
 protected:
  bool index_names(const std::string& text) const {
    return exists("index") && read("index").find(id_of(text).hex()) != std::string::npos;
  }
  // Fails every flush of the whole file system.
  void fail_flushes() {
    fs->set_hook([](std::string_view op, const fs::path&) -> std::optional<IoError> {
      if (op == "sync_file_system") return IoError::from_errno(EIO);
      return std::nullopt;
    });
  }

  const std::string a = testing::blob_text(100, 1);
  const std::string b = testing::blob_text(200, 2);
  const std::string c = testing::blob_text(300, 3);
};

TEST_F(SegmentCacheDurabilityTest, IndexNamesOnlyObjectsKnownToBeDurable) {
  fail_flushes();
  auto cache = open(1 << 20);
  testing::steps(cache).disk_admit(id_of(a), SharedBytes::copy_of(a), /*durable=*/false);
  testing::steps(cache).disk_admit(id_of(b), SharedBytes::copy_of(b), /*durable=*/true);
  // The background write names the object written durably on its own, not
  // the one whose flush failed.
  ASSERT_TRUE(tolvek_test::eventually([&] { return index_names(b); }));
  EXPECT_FALSE(index_names(a));
  EXPECT_FALSE(events->with_message("segment cache could not flush admitted segments").empty());
  // The unsynced object is in the tier all the same, and served verified.
  auto served = testing::disk_get(*cache, id_of(a));
  ASSERT_TRUE(served);
  EXPECT_EQ(text_of(*served), a);

  // Closing flushes once more; this time it works and the index names both.
  fs->set_hook(nullptr);
  cache.reset();
  EXPECT_TRUE(index_names(a));
  EXPECT_TRUE(index_names(b));
}

// As after a crash that lost the bytes of unsynced objects: their files
// are there (truncated, or garbage of the right length) but the index does
// not name them. Opening adopts them like any stray object; reading them
// discards them; the durable object is served.
TEST_F(SegmentCacheDurabilityTest, ObjectsLostBeforeTheirFlushAreNeverServed) {
  fail_flushes();
  {
    auto cache = open(1 << 20);
    testing::steps(cache).disk_admit(id_of(a), SharedBytes::copy_of(a), false);
    testing::steps(cache).disk_admit(id_of(b), SharedBytes::copy_of(b), false);
    testing::steps(cache).disk_admit(id_of(c), SharedBytes::copy_of(c), true);
  }
  EXPECT_FALSE(index_names(a));
  EXPECT_FALSE(index_names(b));
  EXPECT_TRUE(index_names(c));
  fs->set_hook(nullptr);
  write(object(id_of(a)), "");
  write(object(id_of(b)), std::string(b.size(), 'x'));

  auto cache = open(1 << 20);
  EXPECT_FALSE(testing::disk_get(*cache, id_of(a)));
  EXPECT_FALSE(testing::disk_get(*cache, id_of(b)));
  auto served = testing::disk_get(*cache, id_of(c));
  ASSERT_TRUE(served);
  EXPECT_EQ(text_of(*served), c);
  EXPECT_EQ(cache->metrics()->disk_corrupt_discarded, 2u);
  EXPECT_FALSE(testing::steps(cache).disk_index().contains(id_of(a)));
  EXPECT_FALSE(testing::steps(cache).disk_index().contains(id_of(b)));
  EXPECT_FALSE(exists(object(id_of(a))));
  EXPECT_FALSE(exists(object(id_of(b))));
}

// An object evicted and written again after a flush began is not taken for
// flushed by it: the index leaves it out until a flush of its own, which
// here never succeeds.
TEST_F(SegmentCacheDurabilityTest, RewrittenObjectWaitsForItsOwnFlush) {
  // Room for one of them only, so each admission evicts the other.
  auto cache = open(b.size() + 96, 0);
  auto entered = std::make_shared<std::latch>(1), release = std::make_shared<std::latch>(1);
  auto first = std::make_shared<std::atomic<bool>>(true);
  fs->set_hook([=](std::string_view op, const fs::path&) -> std::optional<IoError> {
    if (op != "sync_file_system") return std::nullopt;
    if (!first->exchange(false)) return IoError::from_errno(EIO);
    entered->count_down();
    release->wait();
    return std::nullopt;  // covers a's first write only
  });
  testing::steps(cache).disk_admit(id_of(a), SharedBytes::copy_of(a), false);
  entered->wait();  // the writer is flushing a's first write
  testing::steps(cache).disk_admit(id_of(b), SharedBytes::copy_of(b), false);  // evicts a
  testing::steps(cache).disk_admit(id_of(a), SharedBytes::copy_of(a), false);  // evicts b, writes a again
  release->count_down();
  cache.reset();
  EXPECT_FALSE(index_names(a));
  EXPECT_FALSE(index_names(b));
  // Its file is intact (nothing crashed): adopted at opening and served.
  fs->set_hook(nullptr);
  auto reopened = open(b.size() + 96, 0);
  auto served = testing::disk_get(*reopened, id_of(a));
  ASSERT_TRUE(served);
  EXPECT_EQ(text_of(*served), a);
}

TEST_F(SegmentCacheDurabilityTest, ClosingWaitsForTheIndexWriteInProgress) {
  auto cache = open(1 << 20);
  auto entered = std::make_shared<std::latch>(1), release = std::make_shared<std::latch>(1);
  auto first = std::make_shared<std::atomic<bool>>(true);
  fs->set_hook([=](std::string_view op, const fs::path& path) -> std::optional<IoError> {
    if (op == "write_file" && path.filename() == "index.tmp" && first->exchange(false)) {
      entered->count_down();
      release->wait();
    }
    return std::nullopt;
  });
  testing::steps(cache).disk_admit(id_of(a), SharedBytes::copy_of(a), false);
  entered->wait();
  // Admitted while the writer is busy: the writer's next round or the
  // closing write names it.
  testing::steps(cache).disk_admit(id_of(b), SharedBytes::copy_of(b), false);
  std::thread closer([&] { cache.reset(); });
  release->count_down();
  closer.join();
  EXPECT_TRUE(index_names(a));
  EXPECT_TRUE(index_names(b));
  EXPECT_TRUE(fs::is_empty(dir() / "tmp"));
}

// An awaited request answers before its admission reaches the disk: the
// queue serves it meanwhile (a disk hit, no second load), and closing the
// cache while the admission's file step is held finishes it and names it
// in the index.
TEST_F(SegmentCacheDurabilityTest, AwaitedAdmissionIsAnsweredFirstAndFinishedAtClose) {
  testing::ScriptedReader reader;
  reader.put(a);
  auto cache = open(1 << 20, 0);
  auto entered = std::make_shared<std::latch>(1), release = std::make_shared<std::latch>(1);
  fs->set_hook([=](std::string_view op, const fs::path& path) -> std::optional<IoError> {
    if (op == "write_file" && path.parent_path().filename() == "tmp") {
      entered->count_down();
      release->wait();
    }
    return std::nullopt;
  });
  auto first = tolvek_test::run_to_end(cache->async_get_or_load(id_of(a), reader));
  ASSERT_TRUE(first.ok() && first.value().has_value());
  EXPECT_EQ(text_of(*first.value()), a);
  entered->wait();  // the admission is held in its file step

  auto second = tolvek_test::run_to_end(cache->async_get_or_load(id_of(a), reader));
  ASSERT_TRUE(second.ok() && second.value().has_value());
  EXPECT_EQ(text_of(*second.value()), a);
  EXPECT_EQ(reader.calls(), 1);
  EXPECT_EQ(cache->metrics()->disk_hits, 1u);
  EXPECT_EQ(cache->metrics()->disk_admitted, 1u);
  EXPECT_EQ(cache->metrics()->disk_entries, 1u);

  std::thread closer([&] { cache.reset(); });
  release->count_down();
  closer.join();
  EXPECT_TRUE(index_names(a));
  EXPECT_EQ(read(object(id_of(a))), a);
}

// A request that asks for a durable admission answers only once its object
// is in place with its directory flushed, as a reopened cache would need it.
TEST_F(SegmentCacheDurabilityTest, DurableAwaitedAdmissionIsOnDiskBeforeTheAnswer) {
  testing::ScriptedReader reader;
  reader.put(a);
  auto cache = open(1 << 20, 0);
  auto object_dir_syncs = std::make_shared<std::atomic<int>>(0);
  const fs::path object_dir = dir() / object(id_of(a)).parent_path();
  fs->set_hook([=](std::string_view op, const fs::path& path) -> std::optional<IoError> {
    if (op == "sync_dir" && path == object_dir) ++*object_dir_syncs;
    return std::nullopt;
  });
  auto answer =
      tolvek_test::run_to_end(cache->async_get_or_load(id_of(a), reader, SegmentCache::Admission::Durable));
  ASSERT_TRUE(answer.ok() && answer.value().has_value());
  EXPECT_EQ(text_of(*answer.value()), a);
  EXPECT_EQ(object_dir_syncs->load(), 1);
  EXPECT_EQ(read(object(id_of(a))), a);
  EXPECT_EQ(cache->metrics()->disk_admitted, 1u);
}

// The index writer lets admissions settle on the Env's clock as a task of
// the runtime: while it waits, every thread of the blocking pool is free to
// run other work at once, and the index is written once the clock passes
// the quiet period.
TEST_F(SegmentCacheDurabilityTest, IndexWriterWaitsOnTheClockHoldingNoPoolThread) {
  auto clock = std::make_shared<tolvek_runtime::ManualClock>();
  auto opened = SegmentCache::open(SegmentCacheConfig{dir(), 1 << 20, 0}, env().with_clock(clock));
  ASSERT_TRUE(opened.ok());
  auto cache = std::move(opened).value();
  testing::steps(cache).disk_admit(id_of(a), SharedBytes::copy_of(a));
  ASSERT_TRUE(tolvek_test::eventually([&] { return clock->pending_timers() >= 1; }));

  // As many jobs as the pool has threads, each waiting until all have
  // started (or giving up, so that a held thread fails the test instead of
  // hanging it).
  auto& runtime = tolvek_runtime::AsyncRuntime::global();
  const std::size_t threads = runtime.blocking_threads();
  auto started = std::make_shared<std::atomic<std::size_t>>(0);
  auto met = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < threads; ++i) {
    asio::post(runtime.blocking_pool(), [=] {
      ++*started;
      const auto give_up = std::chrono::steady_clock::now() + tolvek_test::kPatience;
      while (*started < threads && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      if (*started >= threads) ++*met;
    });
  }
  ASSERT_TRUE(tolvek_test::eventually([&] { return *met == threads; }));
  EXPECT_FALSE(index_names(a));

  clock->advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(tolvek_test::eventually([&] { return index_names(a); }));
}

}  // namespace
}  // namespace tolvek_store
