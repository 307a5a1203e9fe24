// The snapshot load beyond what the shared scenarios check: the whole
// storage chain (encrypted over cached over discovered) gives the value a
// load reading one segment at a time gives; cancelling by token or by task ends a load held
// on a storage that never answers, and leaves none of its reads running;
// segments read ahead, finishing out of order, still come back in manifest
// order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "common/run_to_end.h"
#include "peer/segment_cached.h"
#include "peer/segment_encrypted.h"
#include "peer/snapshot_load.h"
#include "runtime/async_blocking.h"
#include "runtime/async_runtime.h"
#include "runtime/cancel.h"
#include "runtime/error.h"
#include "store/segment_cache.h"
#include "tests/peer/snapshot_fixture.h"

namespace tolvek_peer {
namespace {

using testing::HeldStorage;
using testing::PublishedStore;
using testing::TempDir;
using tolvek_runtime::AsyncRuntime;
using tolvek_store::BlobId;
using tolvek_store::StoreError;
using tolvek_test::run_to_end;

using LoadOutcome = tolvek_core::Result<std::optional<tolvek_db::Db>, SnapshotError>;

TEST(AsyncSnapshotLoad, WholeChainGivesTheSequentialValue) {
  TempDir dir;
  PublishedStore store;
  testing::encrypt_eavt(store, 0x5a, 7);
  auto keyring = std::make_shared<testing::PlainKeyring>();
  // Each load over its own cache, so both read everything below once.
  auto chain = [&](const std::string& name) -> SharedPeerStorage {
    auto cache = tolvek_store::SegmentCache::open({dir.path() / name, 1 << 22, 1 << 21});
    EXPECT_TRUE(cache.ok());
    return std::make_shared<CachedPeerStorage>(std::move(cache).value(), store.storage());
  };

  auto sequential_storage =
      run_to_end(segment::async_open_encrypted_storage(chain("sequential"), "main", keyring));
  ASSERT_TRUE(sequential_storage.ok()) << sequential_storage.error();
  auto sequential =
      run_to_end(segment::async_load_current_snapshot(*sequential_storage, "main", /*reads_at_once=*/1));
  ASSERT_TRUE(sequential.ok() && sequential->has_value());

  auto awaited_storage = run_to_end(segment::async_open_encrypted_storage(chain("awaited"), "main", keyring));
  ASSERT_TRUE(awaited_storage.ok()) << awaited_storage.error();
  ASSERT_NE(dynamic_cast<EncryptedPeerStorage*>(awaited_storage->get()), nullptr);
  // Cold, then every segment from the cache's memory tier.
  for (const char* pass : {"cold cache", "warm cache"}) {
    SCOPED_TRACE(pass);
    auto loaded = run_to_end(segment::async_load_current_snapshot(*awaited_storage, "main"));
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    const tolvek_db::Db& a = **loaded;
    const tolvek_db::Db& b = **sequential;
    EXPECT_EQ(a.basis_t(), b.basis_t());
    EXPECT_EQ(testing::eavt(a), testing::eavt(b));
    EXPECT_EQ(a.schema(), b.schema());
    EXPECT_EQ(a.idents(), b.idents());
    EXPECT_EQ(a.stats(), b.stats());
  }
}

// A load waiting on reads that never answer ends at once when its task is
// cancelled; the reads it started end with it and no other read starts.
TEST(AsyncSnapshotLoad, CancellingEndsALoadHeldOnItsReads) {
  struct Case {
    const char* name;
    bool hold_segments;  // else the root record's read is held
  };
  const Case cases[] = {
      {"root read held", false},
      {"segment reads held", true},
  };
  PublishedStore store;
  // More segments than are read at once: the children, named over and over.
  std::vector<std::string> children;
  while (children.size() <= 2 * segment::kSegmentReadsAtOnce) {
    for (const auto& child : store.eavt_children()) children.push_back(child.hex());
  }
  const BlobId eavt_root = store.put_blob(tolvek_test::index_manifest(children));
  store.put_root_record(4, eavt_root);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<HeldStorage>(
        store.storage(), [&](const BlobId& id) { return c.hold_segments && id != eavt_root; },
        c.hold_segments ? "" : "db:main");
    auto task = AsyncRuntime::global().spawn(segment::async_load_current_snapshot(held, "main"));
    const int expected = c.hold_segments ? static_cast<int>(segment::kSegmentReadsAtOnce) : 1;
    ASSERT_TRUE(tolvek_test::eventually([&] { return held->started() == expected; }));

    task.cancel();
    ASSERT_TRUE(task.wait_for(tolvek_test::kPatience));
    auto outcome = task.join();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), tolvek_runtime::RuntimeError::kCancelled);
    EXPECT_TRUE(tolvek_test::eventually([&] { return held->running() == 0; })) << held->running();
    EXPECT_EQ(held->started(), expected);
  }
}

// Forwards to `inner`; the reads of the blobs listed in `delays` take that
// long (on the blocking pool), so reads started together finish in another
// order. Records the most reads running at once.
class SlowStorage final : public PeerStorage {
 public:
  explicit SlowStorage(SharedPeerStorage inner) : inner_(std::move(inner)) {}
  asio::awaitable<BlobResult> async_get_blob(BlobId id) const override {
    const int now = ++running_;
    int seen = most_running_.load();
    while (now > seen && !most_running_.compare_exchange_weak(seen, now)) {
    }
    if (auto d = delays.find(id.hex()); d != delays.end()) {
      // Named, not a temporary of the co_await (GCC 12 may destroy those twice).
      auto delay = [d = d->second] { std::this_thread::sleep_for(d); };
      co_await tolvek_runtime::run_blocking(std::move(delay));
    }
    auto answer = co_await inner_->async_get_blob(std::move(id));
    --running_;
    co_return answer;
  }
  asio::awaitable<BlobResult> async_get_peer_root(std::string name) const override {
    co_return co_await inner_->async_get_peer_root(std::move(name));
  }

  std::map<std::string, std::chrono::milliseconds> delays;
  int most_running() const { return most_running_; }

 private:
  SharedPeerStorage inner_;
  mutable std::atomic<int> running_{0};
  mutable std::atomic<int> most_running_{0};
};

std::string segment_of(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) {
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((key.size() >> shift) & 0xff));
    out += key;
  }
  return out;
}

TEST(AsyncSnapshotLoad, SegmentsReadAheadComeBackInManifestOrder) {
  PublishedStore store;
  auto slow = std::make_shared<SlowStorage>(store.storage());
  std::vector<std::string> children;
  std::vector<tolvek_store::Bytes> expected;
  for (int s = 0; s < 64; ++s) {
    std::vector<std::string> keys;
    for (int k = 0; k < 3; ++k) {
      keys.push_back("segment " + std::string(s < 10 ? "0" : "") + std::to_string(s) + " key " +
                     std::to_string(k));
      expected.emplace_back(keys.back().begin(), keys.back().end());
    }
    const BlobId id = store.put_blob(segment_of(keys));
    children.push_back(id.hex());
    // The first of every eight read at once is the slowest.
    slow->delays[id.hex()] = std::chrono::milliseconds(7 - s % 8);
  }
  const BlobId manifest = store.put_blob(tolvek_test::index_manifest(children));

  auto keys = run_to_end(segment::async_load_index_keys(slow, manifest));
  ASSERT_TRUE(keys.ok()) << keys.error();
  EXPECT_EQ(*keys, expected);
  EXPECT_GT(slow->most_running(), 1);
  EXPECT_LE(slow->most_running(), static_cast<int>(segment::kSegmentReadsAtOnce));
  auto one_at_a_time = run_to_end(segment::async_load_index_keys(slow, manifest, 1));
  ASSERT_TRUE(one_at_a_time.ok());
  EXPECT_EQ(*one_at_a_time, expected);
}

}  // namespace
}  // namespace tolvek_peer
