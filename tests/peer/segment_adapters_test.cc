// The peer storage adapters: what each passes on unchanged, what the
// encrypted one refuses and in which order it checks, and how the cached
// one uses the segment cache (roots bypass it, one load per id, errors and
// absence never kept, ciphertext only).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/run_to_end.h"
#include "peer/connect_config.h"
#include "peer/segment_cached.h"
#include "peer/segment_discovered.h"
#include "peer/segment_encrypted.h"
#include "store/segment_cache.h"
#include "store/segment_cache/test_access.h"
#include "tests/peer/snapshot_fixture.h"

namespace tolvek_peer {
namespace {

using testing::ScriptedStorage;
using testing::TempDir;
using tolvek_store::BlobId;
using tolvek_store::StoreError;

// A blob's id is the digest of its bytes, so a test can also name content that it never stores:
// id_of("absent") is a well-formed id with nothing behind it.
BlobId id_of(std::string_view bytes) { return tolvek_store::digest(tolvek_store::as_bytes(bytes)); }

// Folds the three outcomes of a read into one string, so that a table can hold error text, absence
// and content in one column. The error has to be ruled out first, since the optional exists only
// in a good result. Stored bytes that spell "none" would look like absence.
std::string text(const PeerStorage::BlobResult& r) {
  if (!r.ok()) return r.error().display();
  if (!r->has_value()) return "none";
  return std::string((*r)->view());
}

// Each pair is an epoch and the fill byte of its key, built by the same storage_key_bytes that
// make_container uses. So {3, 0x11} opens what make_container(0x11, 3, ...) sealed.
tolvek_store::StorageKeyMap keys_for(std::initializer_list<std::pair<std::uint32_t, std::uint8_t>> entries) {
  tolvek_store::StorageKeyMap keys;
  for (auto [epoch, fill] : entries)
    keys.emplace(epoch, tolvek_crypt::SecretKey::from_bytes(testing::storage_key_bytes(fill)).value());
  return keys;
}

// A read run to its end from the test's thread.
PeerStorage::BlobResult get_blob(const PeerStorage& storage, const BlobId& id) {
  return tolvek_test::run_to_end(storage.async_get_blob(id));
}
PeerStorage::BlobResult get_peer_root(const PeerStorage& storage, const std::string& name) {
  return tolvek_test::run_to_end(storage.async_get_peer_root(name));
}
std::optional<tolvek_store::SharedBytes> disk_get(tolvek_store::SegmentCacheTestAccess& access,
                                                  const BlobId& id) {
  return tolvek_test::run_to_end(access.async_disk_get(id));
}

// The sizes are the total capacity, 1 MiB, and the memory share, 512 KiB. Both are far above what
// these tests store, so an extra read below the cache can't be put down to eviction.
std::unique_ptr<tolvek_store::SegmentCache> open_cache(const std::filesystem::path& dir) {
  auto cache = tolvek_store::SegmentCache::open({dir, 1 << 20, 1 << 19});
  EXPECT_TRUE(cache.ok());
  return std::move(cache).value();
}

TEST(EncryptedPeerStorage, OpensContainersAndRefusesEverythingElse) {
  auto inner = std::make_shared<ScriptedStorage>();
  const std::string good = testing::make_container(0x11, 3, "segment bytes");
  const std::string other_epoch = testing::make_container(0x11, 9, "segment bytes");
  const std::string wrong_key = testing::make_container(0x22, 3, "segment bytes");
  const std::string plain = "plain segment bytes, no container";
  std::string flipped = good;
  // Changes one bit at the very end, in the sealed part. Header and epoch stay valid, so the read
  // gets as far as decryption and must fail there.
  flipped.back() ^= 1;
  // Each of these goes under the digest of its own bytes. The digest check therefore passes, and
  // the case reaches the header, epoch or key check that it is meant for.
  for (const std::string* b :
       std::vector<const std::string*>{&good, &other_epoch, &wrong_key, &plain, &flipped})
    inner->blobs[id_of(*b).hex()] = *b;
  // Stored under the id of other bytes: caught before anything else.
  const BlobId lying = id_of("what the id promises");
  // The held key would open this container, so the id alone can be the reason for the refusal.
  inner->blobs[lying.hex()] = good;
  const BlobId failing = id_of("unreadable");
  inner->blob_errors.emplace(failing.hex(), StoreError::Postgres{"gone"});

  // Epoch 3 is the one key held; the container marked 9 was sealed with the same key bytes and is
  // still refused, because the key is looked up by epoch.
  EncryptedPeerStorage storage(inner, keys_for({{3, 0x11}}));
  struct Case {
    BlobId id;
    std::string text;
  };
  // The wrong_key container names epoch 3, for which a key exists, so it fails in authentication
  // and not in the key lookup. Absence and the inner store's own error must come up as they are,
  // without the "encrypted blob" prefix.
  const std::vector<Case> cases = {
      {id_of(good), "segment bytes"},
      {id_of(plain), "encrypted blob failed: invalid encrypted blob header"},
      {lying, "blob content did not match digest " + lying.hex()},
      {id_of(other_epoch), "encrypted blob requires unavailable storage-key epoch 9"},
      {id_of(wrong_key), "encrypted blob failed: authentication failed"},
      {id_of(flipped), "encrypted blob failed: authentication failed"},
      {id_of("absent"), "none"},
      {failing, "PostgreSQL store failed: gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(get_blob(storage, c.id)), c.text) << c.text;

  // A lying blob is refused before its header is looked at, whatever it holds.
  inner->blobs[lying.hex()] = plain;
  // Under its own id this same content gave the invalid header error above. Getting the digest
  // error here shows which check runs first.
  EXPECT_EQ(text(get_blob(storage, lying)), "blob content did not match digest " + lying.hex());
}

TEST(EncryptedPeerStorage, RootsPassThroughUnchanged) {
  auto inner = std::make_shared<ScriptedStorage>();
  // A container that the held key could open: if roots were decrypted, the read would return
  // "would decrypt" instead of these bytes.
  inner->roots["db:main"] = testing::make_container(0x11, 3, "would decrypt");
  inner->root_errors.emplace("meta:main", StoreError::Postgres{"gone"});
  EncryptedPeerStorage storage(inner, keys_for({{3, 0x11}}));
  EXPECT_EQ(text(get_peer_root(storage, "db:main")), inner->roots["db:main"]);
  EXPECT_EQ(text(get_peer_root(storage, "keys:main")), "none");
  EXPECT_EQ(text(get_peer_root(storage, "meta:main")), "PostgreSQL store failed: gone");
}

TEST(DiscoveredPeerStorage, ReadsTheStoreAndItsVerification) {
  testing::PublishedStore store;
  auto storage = store.storage();
  const BlobId child = store.eavt_children()[0];
  auto blob = get_blob(*storage, child);
  ASSERT_TRUE(blob.ok() && blob->has_value());
  EXPECT_EQ(tolvek_store::digest((*blob)->span()), child);
  EXPECT_EQ(text(get_blob(*storage, id_of("absent"))), "none");
  EXPECT_EQ(text(get_peer_root(*storage, "db:absent")), "none");
  // Writes other bytes under the unchanged id, which a store that trusts its file names would hand
  // out.
  store.overwrite_blob(child, "tampered");
  // The same child was read intact through this storage a moment ago, so the refusal also shows
  // that the bytes are read and checked again on a later read.
  EXPECT_EQ(text(get_blob(*storage, child)), "blob content did not match digest " + child.hex());
}

TEST(CachedPeerStorage, ServesFromTheCacheAfterOneLoad) {
  TempDir dir;
  auto inner = std::make_shared<ScriptedStorage>();
  const std::string bytes = "a segment";
  inner->blobs[id_of(bytes).hex()] = bytes;
  CachedPeerStorage storage(open_cache(dir.path() / "cache"), inner);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text(get_blob(storage, id_of(bytes))), bytes);
  // blob_reads counts the calls that reach the inner storage, so 1 after three reads means that
  // the second and third were answered above it.
  EXPECT_EQ(inner->blob_reads, 1);
  EXPECT_TRUE(tolvek_store::SegmentCacheTestAccess(storage.cache()).memory_get(id_of(bytes)).has_value());
}

TEST(CachedPeerStorage, AbsenceAndErrorsPassUnchangedAndAreNotKept) {
  TempDir dir;
  auto inner = std::make_shared<ScriptedStorage>();
  const BlobId failing = id_of("unreadable");
  inner->blob_errors.emplace(failing.hex(), StoreError::Postgres{"gone"});
  const BlobId lying = id_of("promised");
  // ScriptedStorage hands out whatever is in its map without checking it, so the mismatch reported
  // below has to come from the cached adapter's side.
  inner->blobs[lying.hex()] = "other bytes";
  CachedPeerStorage storage(open_cache(dir.path() / "cache"), inner);
  // One round would not tell a kept outcome from a fresh one; the second round would reach the
  // inner storage less often if an outcome had been kept.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(text(get_blob(storage, id_of("absent"))), "none");
    EXPECT_EQ(text(get_blob(storage, failing)), "PostgreSQL store failed: gone");
    EXPECT_EQ(text(get_blob(storage, lying)), "blob content did not match digest " + lying.hex());
  }
  // Two rounds of three ids make 6. The scripted storage counts on entry, before it looks for an
  // error or a blob, so failed and absent reads are in the number too.
  EXPECT_EQ(inner->blob_reads, 6);  // nothing was kept, each read went below
  EXPECT_TRUE(tolvek_store::SegmentCacheTestAccess(storage.cache()).memory_order().empty());
  EXPECT_TRUE(tolvek_store::SegmentCacheTestAccess(storage.cache()).disk_index().empty());
}

// Over a store, which checks every blob it reads, the cache keeps the
// store's verified bytes without hashing them again: a tampered blob is
// still refused (the store's mismatch, passed up unchanged) and never
// kept, and what both tiers keep of an intact blob is its bytes.
TEST(CachedPeerStorage, OverAStoreTheStoresCheckGuardsTheCache) {
  testing::PublishedStore store;
  TempDir dir;
  const BlobId intact = store.eavt_root(), tampered = store.eavt_children()[0];
  // Done before the cache exists, so no good copy of this blob can have been kept earlier and hide
  // the damage.
  store.overwrite_blob(tampered, "tampered");
  CachedPeerStorage storage(open_cache(dir.path() / "cache"), store.storage());
  EXPECT_TRUE(storage.verifies_ids());
  tolvek_store::SegmentCacheTestAccess access(storage.cache());
  // The second read would return the tampered bytes, or something other than the store's error, if
  // the first had left them in the cache.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(text(get_blob(storage, tampered)), "blob content did not match digest " + tampered.hex());
  }
  EXPECT_FALSE(access.memory_get(tampered).has_value());
  EXPECT_FALSE(disk_get(access, tampered).has_value());

  auto blob = get_blob(storage, intact);
  ASSERT_TRUE(blob.ok() && blob->has_value());
  EXPECT_EQ(tolvek_store::digest((*blob)->span()), intact);
  // Looks into the memory tier directly. Another read through the storage could not show which
  // tier answered, or whether the store did.
  auto kept = access.memory_get(intact);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(tolvek_store::digest(kept->span()), intact);
  auto on_disk = disk_get(access, intact);
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(tolvek_store::digest(on_disk->span()), intact);
}

TEST(CachedPeerStorage, RootsBypassTheCache) {
  TempDir dir;
  auto inner = std::make_shared<ScriptedStorage>();
  inner->roots["db:main"] = "root record";
  CachedPeerStorage storage(open_cache(dir.path() / "cache"), inner);
  EXPECT_EQ(text(get_peer_root(storage, "db:main")), "root record");
  EXPECT_EQ(text(get_peer_root(storage, "db:main")), "root record");
  // A root is found by name, and its name says nothing about its bytes, unlike a blob's id. A kept
  // copy could go stale unnoticed, so two reads must make two calls below.
  EXPECT_EQ(inner->root_reads, 2);
  EXPECT_TRUE(tolvek_store::SegmentCacheTestAccess(storage.cache()).memory_order().empty());
  EXPECT_TRUE(tolvek_store::SegmentCacheTestAccess(storage.cache()).disk_index().empty());
}

TEST(CachedPeerStorage, ConcurrentMissesShareOneLoad) {
  TempDir dir;
  auto inner = std::make_shared<ScriptedStorage>();
  const std::string bytes = "shared segment";
  inner->blobs[id_of(bytes).hex()] = bytes;
  // The first load waits until the second reader has had time to join it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Runs inside the inner read, after it has been counted, and so holds the first load open while
  // the second reader arrives. A second load would be counted as well, even while it waits here.
  inner->before_blob_read = [&] {
    std::unique_lock lock(mu);
    // The 300 ms limit keeps the test from hanging if the release is missed. The predicate covers
    // a release that is set before the wait begins.
    cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return release; });
  };
  CachedPeerStorage storage(open_cache(dir.path() / "cache"), inner);
  std::string a, b;
  std::thread first([&] { a = text(get_blob(storage, id_of(bytes))); });
  std::thread second([&] { b = text(get_blob(storage, id_of(bytes))); });
  // Well under the 300 ms limit, so the first load is normally still open when the second reader
  // asks. A reader that starts later than this finds the segment in the cache, and the count stays
  // 1, so slow scheduling does not fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    // The waiting predicate reads release under this mutex, so the write needs it too.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Both threads write to locals of this test, so they must have ended before a and b are
  // compared.
  first.join();
  second.join();
  EXPECT_EQ(a, bytes);
  EXPECT_EQ(b, bytes);
  EXPECT_EQ(inner->blob_reads, 1);
}

TEST(CachedPeerStorage, EncryptedOverCachedKeepsOnlyCiphertext) {
  TempDir dir;
  auto inner = std::make_shared<ScriptedStorage>();
  const std::string container = testing::make_container(0x11, 3, "secret plaintext");
  inner->blobs[id_of(container).hex()] = container;
  // The cache sits below the decryption, so it receives containers and their ids, which are
  // digests of ciphertext. With the two adapters swapped it would receive plaintext. It is held
  // here as its own type so that cache() can be reached afterwards.
  auto cached = std::make_shared<CachedPeerStorage>(open_cache(dir.path() / "cache"), inner);
  EncryptedPeerStorage storage(cached, keys_for({{3, 0x11}}));
  EXPECT_EQ(text(get_blob(storage, id_of(container))), "secret plaintext");
  // Answered from the kept container, which is decrypted anew: the count below stays at 1 while
  // the plaintext still comes out.
  EXPECT_EQ(text(get_blob(storage, id_of(container))), "secret plaintext");
  EXPECT_EQ(inner->blob_reads, 1);
  auto kept = tolvek_store::SegmentCacheTestAccess(cached->cache()).memory_get(id_of(container));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->view(), container);
  tolvek_store::SegmentCacheTestAccess access(cached->cache());
  auto on_disk = disk_get(access, id_of(container));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->view(), container);
}

TEST(ConnectConfigStorage, WithStorageCacheAttachesACachedAdapter) {
  TempDir dir;
  testing::PublishedStore store;
  const tolvek_store::SegmentCacheConfig settings{dir.path() / "cache", 1 << 20, 1 << 18};
  auto config = ConnectConfig::make("unix:/nowhere", "main").with_storage_cache(store.storage(), settings);
  ASSERT_TRUE(config.ok()) << config.error().message();
  auto* cached = dynamic_cast<CachedPeerStorage*>(config->storage.get());
  ASSERT_NE(cached, nullptr);
  ASSERT_TRUE(config->segment_cache.has_value());
  // The record must report on the cache that the adapter really uses, not on a second one with the
  // same settings.
  EXPECT_EQ(config->segment_cache->metrics, cached->cache().metrics());
  EXPECT_EQ(config->segment_cache->capacity_bytes, 1u << 20);
  EXPECT_EQ(config->segment_cache->memory_bytes, 1u << 18);

  // The directory is this cache's while the record holds it.
  EXPECT_FALSE(tolvek_store::SegmentCache::open(settings).ok());
  // Replacing the storage drops the cached adapter, so the raw pointer taken above must not be
  // used from here on.
  auto plain = std::move(config).value().with_storage(store.storage());
  EXPECT_FALSE(plain.segment_cache.has_value());
  EXPECT_EQ(dynamic_cast<CachedPeerStorage*>(plain.storage.get()), nullptr);
  EXPECT_TRUE(tolvek_store::SegmentCache::open(settings).ok());  // released with the cached adapter
}

TEST(ConnectConfigStorage, WithStorageCacheRefusesBadSettings) {
  TempDir dir;
  auto storage = std::make_shared<ScriptedStorage>();
  // Observes the storage without keeping it alive. The only strong reference is moved into the
  // call below, so expiry shows that nobody holds it after the refusal.
  std::weak_ptr<ScriptedStorage> watch = storage;
  auto config = ConnectConfig::make("unix:/nowhere", "main")
                    .with_storage_cache(std::move(storage), {dir.path() / "cache", 0, 0});
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), "cache capacity must be non-zero");
  EXPECT_TRUE(watch.expired());  // the storage was released with the record
}

}  // namespace
}  // namespace tolvek_peer
