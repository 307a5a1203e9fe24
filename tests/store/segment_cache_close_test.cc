// Closing the segment cache from the asynchronous runtime and bounding its
// admission queue: a cache dropped on a worker is closed by a task of the
// runtime that destroys it on the blocking pool (the worker never waits
// for its writes), an awaited close resumes with the index persisted,
// admissions past the queue's byte bound are skipped (a later miss), never
// waited for, a queued admission answers before its write, and a close
// notice goes once the directory is free.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <string>

#include "common/eventually.h"
#include "common/run_to_end.h"
#include "runtime/async_oneshot.h"
#include "runtime/async_runtime.h"
#include "segment_cache_fixture.h"

namespace tolvek_store {
namespace {

namespace fs = std::filesystem;
using testing::id_of;
using testing::text_of;
using tolvek_runtime::AsyncRuntime;

// The last reference to the cache goes on a worker.
asio::awaitable<void> drop_on_worker(std::unique_ptr<SegmentCache> cache) {
  SegmentCache::release(std::move(cache));
  co_return;
}

class SegmentCacheCloseTest : public ::testing::Test, protected testing::CacheDirFixture {
 protected:
  // Holds every object write of the background admitter until `release`;
  // `entered` opens at the first.
  void hold_admissions() {
    auto first = std::make_shared<std::atomic<bool>>(true);
    fs->set_hook([entered = entered, release = release, first](
                     std::string_view op, const fs::path& path) -> std::optional<IoError> {
      if (op == "write_file" && path.parent_path().filename() == "tmp") {
        if (first->exchange(false)) entered->count_down();
        release->wait();
      }
      return std::nullopt;
    });
  }
  std::unique_ptr<SegmentCache> open_with_queue(std::uint64_t queue_bytes) {
    auto opened = SegmentCache::open(SegmentCacheConfig{dir(), 1 << 20, 0, queue_bytes}, env());
    if (!opened.ok()) throw std::runtime_error(opened.error().message());
    return std::move(opened).value();
  }
  // An awaited request, answered.
  std::string get(SegmentCache& cache, const std::string& text) {
    auto got = tolvek_test::run_to_end(cache.async_get_or_load(id_of(text), reader));
    if (!got.ok() || !got.value().has_value()) return "<no answer>";
    return text_of(*got.value());
  }
  bool index_names(const std::string& text) const {
    return exists("index") && read("index").find(id_of(text).hex()) != std::string::npos;
  }

  testing::ScriptedReader reader;
  std::shared_ptr<std::latch> entered = std::make_shared<std::latch>(1);
  std::shared_ptr<std::latch> release = std::make_shared<std::latch>(1);
  const std::string a = testing::blob_text(100, 1);
  const std::string b = testing::blob_text(200, 2);
  const std::string c = testing::blob_text(300, 3);
};

TEST_F(SegmentCacheCloseTest, DroppedOnAWorkerTheCloseRunsOnTheBlockingPool) {
  reader.put(a);
  auto cache = open(1 << 20, 0);
  hold_admissions();
  ASSERT_EQ(get(*cache, a), a);
  entered->wait();  // the admission is held in its file step

  // The worker returns at once although the close must wait for the write.
  auto dropped = AsyncRuntime::global().spawn(drop_on_worker(std::move(cache)));
  ASSERT_TRUE(dropped.wait_for(tolvek_test::kPatience));
  EXPECT_FALSE(try_open(1 << 20, 0).ok());  // still closing: the directory is owned

  release->count_down();
  ASSERT_TRUE(tolvek_test::eventually([&] { return try_open(1 << 20, 0).ok(); }));
  EXPECT_TRUE(index_names(a));
  EXPECT_EQ(read(object(id_of(a))), a);
}

TEST_F(SegmentCacheCloseTest, AwaitedCloseResumesWithTheIndexPersisted) {
  reader.put(a);
  auto cache = open(1 << 20, 0);
  hold_admissions();
  ASSERT_EQ(get(*cache, a), a);
  entered->wait();

  auto closing = AsyncRuntime::global().spawn(SegmentCache::async_close(std::move(cache)));
  EXPECT_FALSE(closing.is_finished());  // it cannot end while the write is held
  release->count_down();
  ASSERT_TRUE(closing.wait_for(tolvek_test::kPatience));
  ASSERT_TRUE(closing.join().ok());
  EXPECT_TRUE(index_names(a));
  EXPECT_TRUE(try_open(1 << 20, 0).ok());  // the directory was released
}

// A close notice is dropped only once the directory is released, however
// the cache closes: whoever awaits it may open the directory at once.
asio::awaitable<bool> notice_dropped(tolvek_runtime::OneshotReceiver<std::monostate> closed) {
  auto got = co_await tolvek_runtime::async_recv(closed);
  co_return !got.ok() && got.error() == tolvek_runtime::RuntimeError::kClosed;
}

TEST_F(SegmentCacheCloseTest, ACloseNoticeGoesOnceTheDirectoryIsReleased) {
  reader.put(a);
  auto cache = open(1 << 20, 0);
  auto ends = tolvek_runtime::make_oneshot<std::monostate>();
  cache->notify_closed(std::move(ends.first));
  hold_admissions();
  ASSERT_EQ(get(*cache, a), a);
  entered->wait();

  auto waiting = AsyncRuntime::global().spawn(notice_dropped(std::move(ends.second)));
  ASSERT_TRUE(
      AsyncRuntime::global().spawn(drop_on_worker(std::move(cache))).wait_for(tolvek_test::kPatience));
  EXPECT_FALSE(waiting.is_finished());  // the close waits for the held write
  release->count_down();
  ASSERT_TRUE(waiting.wait_for(tolvek_test::kPatience));
  auto dropped = waiting.join();
  ASSERT_TRUE(dropped.ok());
  EXPECT_TRUE(*dropped);
  EXPECT_TRUE(try_open(1 << 20, 0).ok());
  EXPECT_TRUE(index_names(a));
}

// With the admitter held, admissions fill the queue up to its bound (in
// disk cost: size + 96); the next is skipped and counted, its request
// answered all the same, and a later request for it misses and loads again.
TEST_F(SegmentCacheCloseTest, AdmissionsPastTheQueueBoundAreSkipped) {
  for (const auto* text : {&a, &b, &c}) reader.put(*text);
  auto cache = open_with_queue((a.size() + 96) + (b.size() + 96));
  hold_admissions();
  EXPECT_EQ(get(*cache, a), a);
  entered->wait();
  EXPECT_EQ(get(*cache, b), b);
  EXPECT_EQ(get(*cache, c), c);  // past the bound: answered, not queued
  EXPECT_EQ(cache->metrics()->disk_admitted, 2u);
  EXPECT_EQ(cache->metrics()->disk_admit_skipped, 1u);
  EXPECT_EQ(cache->metrics()->disk_entries, 2u);
  EXPECT_EQ(get(*cache, b), b);  // served from the queue
  EXPECT_EQ(reader.calls(), 3);
  EXPECT_EQ(get(*cache, c), c);  // a miss: loaded again
  EXPECT_EQ(reader.calls(), 4);

  release->count_down();
  cache.reset();
  EXPECT_TRUE(index_names(a));
  EXPECT_TRUE(index_names(b));
  EXPECT_FALSE(index_names(c));
}

// However small the bound, an admission finding the queue empty is let in:
// a blob larger than the bound is still cached.
TEST_F(SegmentCacheCloseTest, OneAdmissionIsLetInWhateverItsSize) {
  reader.put(c);
  auto cache = open_with_queue(1);
  EXPECT_EQ(get(*cache, c), c);
  EXPECT_EQ(cache->metrics()->disk_admitted, 1u);
  EXPECT_EQ(cache->metrics()->disk_admit_skipped, 0u);
  cache.reset();
  EXPECT_TRUE(index_names(c));
}

// A request asking for a queued admission answers while the admission's
// file step is still held, is served from the queue meanwhile (no second
// load), and closing the cache finishes the write and names it.
TEST_F(SegmentCacheCloseTest, RequestWithAQueuedAdmissionAnswersFirst) {
  reader.put(a);
  auto cache = open(1 << 20, 0);
  hold_admissions();
  auto first = std::async(std::launch::async, [&] {
    return testing::get_or_load(*cache, id_of(a), reader, SegmentCache::Admission::Queued);
  });
  const bool answered = first.wait_for(tolvek_test::kPatience) == std::future_status::ready;
  if (!answered) release->count_down();  // lets the request end before failing
  ASSERT_TRUE(answered) << "the request waited for its admission's file step";
  auto got = first.get();
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(text_of(**got), a);
  entered->wait();  // the admission is held in its file step

  auto again = testing::get_or_load(*cache, id_of(a), reader);
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(text_of(**again), a);
  EXPECT_EQ(reader.calls(), 1);
  EXPECT_EQ(cache->metrics()->disk_admitted, 1u);
  EXPECT_EQ(cache->metrics()->disk_entries, 1u);

  release->count_down();
  cache.reset();
  EXPECT_TRUE(index_names(a));
  EXPECT_EQ(read(object(id_of(a))), a);
}

}  // namespace
}  // namespace tolvek_store
