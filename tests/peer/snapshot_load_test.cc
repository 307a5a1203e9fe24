// Loading a published snapshot through the peer storage chain: what the toy
// transactor published comes back as the same database value, and every
// way the published records can be absent, broken or refused ends the load
// with its own error and exact text.
#include "peer/snapshot_load.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "common/cancelled_first.h"
#include "common/run_to_end.h"
#include "core/datom.h"
#include "db/indexes.h"
#include "peer/peer_error.h"
#include "peer/segment_encrypted.h"
#include "runtime/async_runtime.h"
#include "tests/peer/snapshot_fixture.h"

namespace tolvek_peer {
namespace {

using testing::PublishedStore;
using tolvek_store::BlobId;
using tolvek_store::StoreError;
using tolvek_test::run_to_end;

// The helpers drive each asynchronous call to its end through run_to_end, so a test body reads as
// plain sequential code. They keep no state: a test owns its store and passes storage and keyring
// in, and can tamper with the store between two calls.
class SnapshotLoadTest : public ::testing::Test {
 protected:
  // The result is either the storage passed in or a decrypting wrapper around it, decided by the
  // database's key manifest. A load must go through the returned storage, not the argument, or
  // encrypted blobs would reach the loader still encrypted.
  tolvek_core::Result<SharedPeerStorage, StoreError> open_storage(SharedPeerStorage storage,
                                                                  const std::string& database,
                                                                  tolvek_crypt::SharedKeyring keyring) const {
    return run_to_end(segment::async_open_encrypted_storage(std::move(storage), database, keyring));
  }
  // Three outcomes have to be kept apart: an error, success with an empty optional (no snapshot
  // published), and success with a value.
  tolvek_core::Result<std::optional<tolvek_db::Db>, SnapshotError> load(const SharedPeerStorage& storage,
                                                                        const std::string& database) const {
    return run_to_end(segment::async_load_current_snapshot(storage, database));
  }
  // Goes straight to an index by blob id, with no root record, metadata or key manifest involved,
  // so its failures are bare StoreErrors. The id may name a manifest or a single segment; the
  // manifest order test uses both.
  tolvek_core::Result<std::vector<tolvek_store::Bytes>, StoreError> index_keys(
      const SharedPeerStorage& storage, const BlobId& root) const {
    return run_to_end(segment::async_load_index_keys(storage, root));
  }

  // An empty result means either a failed step, already recorded by the EXPECT, or a store without
  // a snapshot, so callers assert has_value() before dereferencing. The null keyring limits this
  // helper to stores whose key manifest lists no storage keys.
  std::optional<tolvek_db::Db> load_ok(const PublishedStore& store, const SharedPeerStorage& storage) const {
    auto opened = open_storage(storage, store.database(), nullptr);
    EXPECT_TRUE(opened.ok()) << opened.error();
    if (!opened.ok()) return std::nullopt;
    auto loaded = load(*opened, store.database());
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    if (!loaded.ok()) return std::nullopt;
    return *loaded;
  }

  // The whole load as connect runs it, with its failure as connect shows it.
  std::string load_error(const PublishedStore& store, SharedPeerStorage storage,
                         tolvek_crypt::SharedKeyring keyring = nullptr) const {
    auto opened = open_storage(std::move(storage), store.database(), keyring);
    // Opening fails with a StoreError and loading with a SnapshotError. Wrapping the first in the
    // second sends both through the same PeerError text, so a row of the failure table need not
    // say which step failed.
    if (!opened.ok()) return PeerError::snapshot(SnapshotError(opened.error())).display();
    auto loaded = load(*opened, store.database());
    if (!loaded.ok()) return PeerError::snapshot(loaded.error()).display();
    // Success is folded into the same string as the failures, so one comparison also catches a
    // load that succeeded where an error was expected.
    return loaded->has_value() ? "loaded" : "no snapshot";
  }
};

// The ASSERTs below return from this helper only. The calling test carries on after a fatal
// failure here, so code placed after a call must not rely on the comparison having passed.
void expect_same_value(const tolvek_db::Db& loaded, const tolvek_db::Db& published) {
  EXPECT_EQ(loaded.basis_t(), published.basis_t());
  EXPECT_EQ(testing::eavt(loaded), testing::eavt(published));
  // Naming comes from the metadata: idents and the keyword values' ids.
  for (const char* name : {"person/name", "person/likes", "person/friend", "db/txInstant"}) {
    const auto kw = tolvek_core::Keyword::parse(name);
    EXPECT_EQ(loaded.idents().entid(kw), published.idents().entid(kw)) << name;
  }
  // The id is taken from the published interner and resolved in the loaded one. This checks that
  // the keyword kept its number, which ref and keyword values depend on; finding the keyword under
  // some other id would not be enough.
  const auto red = published.interner().get(tolvek_core::Keyword::parse("color/red"));
  ASSERT_TRUE(red.has_value());
  ASSERT_TRUE(loaded.interner().resolve(*red).has_value());
  EXPECT_EQ(*loaded.interner().resolve(*red), tolvek_core::Keyword::parse("color/red"));
  // The other indexes are built from the EAVT datoms.
  EXPECT_EQ(loaded.stats(), published.stats());
}

TEST_F(SnapshotLoadTest, LoadsWhatTheTransactorPublished) {
  PublishedStore store;
  // At least three children are needed for the multi-segment path, and other tests of this fixture
  // index children 1 and 2 directly. A layout giving fewer segments would break those too.
  ASSERT_GT(store.eavt_children().size(), 2u);
  auto loaded = load_ok(store, store.storage());
  ASSERT_TRUE(loaded.has_value());
  expect_same_value(*loaded, store.published());
  // The fixture publishes two transactions, schema at t = 1 and people at t = 2, so the basis is
  // 2.
  EXPECT_EQ(loaded->basis_t(), 2u);
}

// A segment's datoms share one allocation: a datom kept by a reader stays
// whole after the value and the rest of its segment are gone.
TEST_F(SnapshotLoadTest, KeptDatomsOutliveTheValueAndTheirSegment) {
  PublishedStore store;
  auto loaded = load_ok(store, store.storage());
  ASSERT_TRUE(loaded.has_value());
  // Copies taken from the published value, which shares nothing with the loaded one, so the
  // expected datoms stay valid after the reset below.
  const auto published = testing::eavt(store.published());
  std::vector<tolvek_core::DatomRef> kept;
  std::vector<tolvek_core::Datom> expected;
  std::size_t i = 0;
  for (const auto& entry : loaded->datoms_prefix(tolvek_core::Index::Eavt, "")) {
    // Keeps positions 1, 4, 7 and so on, so the neighbours of a kept datom are let go while it is
    // still referenced.
    if (i % 3 == 1) {
      kept.push_back(entry.value);
      expected.push_back(published.at(i));
    }
    ++i;
  }
  // The expected datoms were paired by position, which only means something if both indexes have
  // the same length.
  ASSERT_EQ(i, published.size());
  ASSERT_GT(kept.size(), 2u);
  // Must come before the comparison: from here on the references in kept are what holds the
  // datoms, and reading them through a live value would prove nothing.
  loaded.reset();
  for (std::size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(*kept[k], expected[k]) << k;
}

TEST_F(SnapshotLoadTest, EavtRootThatIsOneSegment) {
  tolvek_test::SnapshotLayout layout;
  // The root record then names a segment directly instead of a manifest of children, and the
  // loader has to accept either form in that place.
  layout.single_segment = true;
  PublishedStore store("main", layout);
  auto loaded = load_ok(store, store.storage());
  ASSERT_TRUE(loaded.has_value());
  expect_same_value(*loaded, store.published());
}

TEST_F(SnapshotLoadTest, EmptyIndexManifestGivesTheBasisAndNoDatoms) {
  PublishedStore store;
  // The manifest has its header line and no child ids. With no datoms to derive it from, the basis
  // of 2 expected below has to come from the published records.
  store.put_root_record(4, store.put_blob("tolvek-index-manifest-v1\n"));
  auto loaded = load_ok(store, store.storage());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->basis_t(), 2u);
  EXPECT_TRUE(testing::eavt(*loaded).empty());
}

TEST_F(SnapshotLoadTest, RootFormatsUpToFourAreRead) {
  PublishedStore store;
  // The records differ in format only and name the same EAVT root. The first refused format, 5, is
  // a row of the failure table.
  for (std::uint32_t format : {0u, 1u, 4u}) {
    store.put_root_record(format, store.eavt_root());
    EXPECT_EQ(load_error(store, store.storage()), "loaded") << format;
  }
  // No header line at all reads as format 1.
  const auto root = store.root();
  std::string headerless = "1\n2\n";
  // The ids are written in the order root() returned them. Position is what identifies an index
  // here: eavt_root() takes entry 0.
  for (const auto& id : *root.index_roots) headerless += id.hex() + "\n";
  store.put_root("db:main", headerless);
  EXPECT_EQ(load_error(store, store.storage()), "loaded");
}

TEST_F(SnapshotLoadTest, NoSnapshot) {
  {  // no root record: connect starts from basis 0
    PublishedStore store;
    store.remove_root("db:main");
    EXPECT_EQ(load_error(store, store.storage()), "no snapshot");
  }
  {  // a root record without index roots; the metadata is not even read
    PublishedStore store;
    // Four dashes stand where the index root ids would be. The record itself is well formed, so
    // this must read as "no snapshot" and not as a malformed root.
    store.put_root("db:main", "tolvek-root-v4\n1\n2\n-\n-\n-\n-\n");
    EXPECT_EQ(load_error(store, store.storage()), "no snapshot");
    // With index roots present, a missing metadata root is an error. Getting the same answer as
    // before shows that the absent index roots settle the outcome first.
    store.remove_root("meta:main");
    EXPECT_EQ(load_error(store, store.storage()), "no snapshot");
  }
}

TEST_F(SnapshotLoadTest, KeyManifestDecidesWhetherBlobsAreDecrypted) {
  PublishedStore store;
  auto storage = store.storage();
  // The toy transactor publishes a manifest without storage keys.
  auto opened = open_storage(storage, "main", nullptr);
  ASSERT_TRUE(opened.ok());
  // Comparing pointers shows that the very same object came back, with no wrapper around it. That
  // is also why a null keyring is acceptable in these three cases.
  EXPECT_EQ(opened->get(), storage.get());
  // Class keys alone do not make blobs encrypted.
  store.put_root("keys:main", "tolvek-keys-v1\nkek-a\n0\n1\n72 1 class key\n");
  opened = open_storage(storage, "main", nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->get(), storage.get());
  // No manifest at all.
  store.remove_root("keys:main");
  opened = open_storage(storage, "main", nullptr);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->get(), storage.get());
}

TEST_F(SnapshotLoadTest, EncryptedDatabaseLoadsThroughTheKeyring) {
  PublishedStore store;
  testing::encrypt_eavt(store, 0x5a, 7);
  auto keyring = std::make_shared<testing::PlainKeyring>();
  auto opened = open_storage(store.storage(), "main", keyring);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_NE(dynamic_cast<EncryptedPeerStorage*>(opened->get()), nullptr);
  // Checked before the load: the one listed storage key is unwrapped while the storage is being
  // opened.
  EXPECT_EQ(keyring->calls, 1);
  auto loaded = load(*opened, "main");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  expect_same_value(**loaded, store.published());
}

// Every row of the loader's failure table, with the text connect shows.
TEST_F(SnapshotLoadTest, FailureTable) {
  // A row's setup may tamper with the store, replace the storage or supply a keyring. The expected
  // text is a function because blob ids are known only once a store exists. It runs after setup,
  // so the tampering must leave readable the records that lead to the id it quotes.
  struct Case {
    const char* name;
    std::function<void(PublishedStore&, SharedPeerStorage&, tolvek_crypt::SharedKeyring&)> setup;
    std::function<std::string(const PublishedStore&)> text;
  };
  auto fixed = [](std::string text) { return [text](const PublishedStore&) { return text; }; };
  // Replaces the caller's storage variable with the wrapper and also returns the wrapper, so a row
  // can add its errors afterwards. The load then goes through it because both names refer to one
  // object.
  auto faulty = [](SharedPeerStorage& storage) {
    auto f = std::make_shared<testing::FaultyStorage>(storage);
    storage = f;
    return f;
  };
  const StoreError down = StoreError::Postgres{"server closed the connection unexpectedly"};
  const std::string down_text = "PostgreSQL store failed: server closed the connection unexpectedly";
  const std::vector<Case> cases = {
      {"key manifest read fails",
       [&](auto&, auto& s, auto&) { faulty(s)->root_errors.emplace("keys:main", down); }, fixed(down_text)},
      {"root record read fails",
       [&](auto&, auto& s, auto&) { faulty(s)->root_errors.emplace("db:main", down); }, fixed(down_text)},
      {"metadata read fails",
       [&](auto&, auto& s, auto&) { faulty(s)->root_errors.emplace("meta:main", down); }, fixed(down_text)},
      {"index root read fails",
       [&](auto& p, auto& s, auto&) { faulty(s)->blob_errors.emplace(p.eavt_root().hex(), down); },
       fixed(down_text)},
      {"child read fails",
       [&](auto& p, auto& s, auto&) { faulty(s)->blob_errors.emplace(p.eavt_children()[1].hex(), down); },
       fixed(down_text)},
      {"child tampered with",
       [](auto& p, auto&, auto&) { p.overwrite_blob(p.eavt_children()[1], "not what was stored"); },
       [](const PublishedStore& p) {
         // The digest quoted is the id the manifest asked for, not the digest of the bytes that
         // replaced the blob.
         return "blob content did not match digest " + p.eavt_children()[1].hex();
       }},
      {"key manifest undecodable",
       [](auto& p, auto&, auto&) { p.put_root("keys:main", "tolvek-keys-v9\nk\n0\n0\n"); },
       fixed("key manifest format 9 is newer than supported format 1")},
      {"storage keys listed, no keyring", [](auto& p, auto&, auto&) { testing::encrypt_eavt(p, 0x5a, 7); },
       fixed("database \"main\" is encrypted under key kek-a; no storage key is configured")},
      {"keyring fails to unwrap",
       [](auto& p, auto&, auto& k) {
         testing::encrypt_eavt(p, 0x5a, 7);
         auto keyring = std::make_shared<testing::PlainKeyring>();
         keyring->fail = tolvek_crypt::KeyError::bad_wrapped_key();
         // The loop starts with an empty keyring. Without this assignment the row would end in the
         // "no storage key is configured" error instead.
         k = keyring;
       },
       [](const PublishedStore&) {
         return "storage key unavailable: " + tolvek_crypt::KeyError::bad_wrapped_key().display();
       }},
      {"root record undecodable", [](auto& p, auto&, auto&) { p.put_root("db:main", "tolvek-root-v4\n1\n"); },
       fixed("malformed published root for database \"main\"")},
      {"root format 5", [](auto& p, auto&, auto&) { p.put_root_record(5, p.eavt_root()); },
       fixed("storage format 5 is newer than supported format 4")},
      {"metadata root missing", [](auto& p, auto&, auto&) { p.remove_root("meta:main"); },
       fixed("published snapshot for database \"main\" has no metadata root")},
      {"metadata undecodable", [](auto& p, auto&, auto&) { p.put_root("meta:main", std::string(1, '\x05')); },
       fixed("truncated wire payload")},
      {"index root missing", [](auto& p, auto&, auto&) { p.remove_blob(p.eavt_root()); },
       [](const PublishedStore& p) { return "reachable blob is missing: " + p.eavt_root().hex(); }},
      {"child missing", [](auto& p, auto&, auto&) { p.remove_blob(p.eavt_children()[2]); },
       [](const PublishedStore& p) { return "reachable blob is missing: " + p.eavt_children()[2].hex(); }},
      {"index manifest undecodable",
       [](auto& p, auto&, auto&) {
         // put_blob files the bytes under their own digest, so the content check passes and the
         // failure comes from decoding. The rows below rely on this too.
         p.put_root_record(4, p.put_blob("tolvek-index-manifest-v1\nnot an id\n"));
       },
       fixed("store I/O failed: malformed index manifest: invalid child id")},
      {"segment undecodable",
       [](auto& p, auto&, auto&) {
         // An entry is an eight-byte length, highest byte first, then the key. This one announces
         // 9 bytes, but only 6 follow: "short" and the literal's closing zero, which the count of
         // 14 takes in. The explicit count is needed because the data begins with zero bytes.
         const BlobId bad = p.put_blob(std::string("\0\0\0\0\0\0\0\x09short", 14));
         p.put_root_record(4, p.put_blob("tolvek-index-manifest-v1\n" + p.eavt_children()[0].hex() + "\n" +
                                         bad.hex() + "\n"));
       },
       fixed("store I/O failed: truncated segment")},
      {"index key undecodable",
       [](auto& p, auto&, auto&) {
         // The framing is whole here, a length of 1 and one byte, 8 + 1 = 9, so splitting succeeds
         // and the error comes from decoding the key itself.
         const BlobId bad = p.put_blob(std::string("\0\0\0\0\0\0\0\x01\xee", 9));
         p.put_root_record(4, bad);
       },
       fixed("truncated sortable value")},
      {"index key undecodable before a truncated entry: the first failure",
       [](auto& p, auto&, auto&) {
         // Two faults in one segment: the complete entry from the row above (9 bytes), then a
         // length of 9 with only 5 bytes after it (13 bytes), 22 in total. Splitting the whole
         // segment before decoding its first key would report "truncated segment" instead.
         const BlobId bad = p.put_blob(std::string("\0\0\0\0\0\0\0\x01\xee\0\0\0\0\0\0\0\x09short", 22));
         p.put_root_record(4, bad);
       },
       fixed("truncated sortable value")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setups damage the store for good, so each row gets its own. The storage is made before setup
    // runs because some rows wrap it.
    PublishedStore store;
    auto storage = store.storage();
    tolvek_crypt::SharedKeyring keyring;
    c.setup(store, storage, keyring);
    EXPECT_EQ(load_error(store, storage, keyring), c.text(store));
  }
}

TEST_F(SnapshotLoadTest, ErrorsKeepTheirVariant) {
  PublishedStore store;
  store.remove_blob(store.eavt_children()[0]);
  auto loaded = load(store.storage(), "main");
  ASSERT_FALSE(loaded.ok());
  const auto* wrapped = loaded.error().get_if<SnapshotError::Store>();
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->error, StoreError(StoreError::MissingBlob{store.eavt_children()[0]}));

  // The child removed above is still missing, so this also shows that a format too new is reported
  // ahead of the missing blob.
  store.put_root_record(9, store.eavt_root());
  loaded = load(store.storage(), "main");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), SnapshotError(SnapshotError::FormatTooNew{9, 4}));
}

TEST_F(SnapshotLoadTest, DatabaseNameIsQuotedInTexts) {
  // Holds quotes and a tab. The root names below use it raw, while the error texts must show it
  // quoted and escaped.
  const std::string name = "odd \"name\"\tx";
  PublishedStore store(name);
  store.remove_root("meta:" + name);
  EXPECT_EQ(load_error(store, store.storage()),
            "published snapshot for database \"odd \\\"name\\\"\\tx\" has no metadata root");
  // The metadata root is still gone from the step above, yet the malformed root is what gets
  // reported: the root record is judged before the metadata.
  store.put_root("db:" + name, "garbage");
  EXPECT_EQ(load_error(store, store.storage()),
            "malformed published root for database \"odd \\\"name\\\"\\tx\"");
}

TEST_F(SnapshotLoadTest, RealReadFailureOfTheStore) {
  PublishedStore store;
  // A directory where the child's file should be: the read itself fails.
  const BlobId child = store.eavt_children()[1];
  // The file has to go first, since a directory cannot be created where a file already stands.
  store.remove_blob(child);
  std::filesystem::create_directory(store.blob_path(child));
  const auto text = load_error(store, store.storage());
  // Only the prefix is compared. It is enough to tell a failed read from a missing blob, which has
  // a different text.
  EXPECT_EQ(text.rfind("store I/O failed: ", 0), 0u) << text;
}

TEST_F(SnapshotLoadTest, LoadIndexKeysReadsChildrenInManifestOrder) {
  PublishedStore store;
  const auto children = store.eavt_children();
  // A manifest naming the children back to front, one of them twice.
  std::string manifest = "tolvek-index-manifest-v1\n";
  std::vector<BlobId> order = {children.rbegin(), children.rend()};
  // The reversed list already ends with this child, so it now appears twice in a row, and its keys
  // must come back twice.
  order.push_back(children[0]);
  for (const auto& id : order) manifest += id.hex() + "\n";
  auto keys = index_keys(store.storage(), store.put_blob(manifest));
  ASSERT_TRUE(keys.ok()) << keys.error();
  std::vector<tolvek_store::Bytes> expected;
  for (const auto& id : order) {
    // Loading a child's id on its own gives just that segment's keys, so the expected list is
    // built one segment at a time in the manifest's order.
    auto one = index_keys(store.storage(), id);
    ASSERT_TRUE(one.ok());
    expected.insert(expected.end(), one->begin(), one->end());
  }
  EXPECT_EQ(*keys, expected);
  // The 4 is the number of keys in the repeated first child; it depends on the fixture's default
  // layout and would change with it. Dropping the repeat would leave exactly the published count.
  EXPECT_EQ(expected.size(), testing::eavt(store.published()).size() + 4u);
}

TEST_F(SnapshotLoadTest, ALoadInATaskAlreadyCancelledEndsCancelled) {
  PublishedStore store;
  auto task = tolvek_runtime::AsyncRuntime::global().spawn(
      tolvek_test::cancelled_first(segment::async_load_current_snapshot(store.storage(), "main")));
  task.cancel();
  auto loaded = task.join();
  ASSERT_FALSE(loaded.ok());
  // Cancellation arrives as the task's own RuntimeError from join(), not as a SnapshotError from
  // inside the load.
  EXPECT_EQ(loaded.error(), tolvek_runtime::RuntimeError::kCancelled);
}

// Builds the errors directly, without a store, so a change of wording shows up here apart from any
// fault in loading.
TEST(SnapshotError, Texts) {
  EXPECT_EQ(SnapshotError(SnapshotError::MalformedRoot{"main"}).display(),
            "malformed published root for database \"main\"");
  EXPECT_EQ(SnapshotError(SnapshotError::FormatTooNew{5, 4}).display(),
            "storage format 5 is newer than supported format 4");
  EXPECT_EQ(SnapshotError(SnapshotError::MissingMetadataRoot{"main"}).display(),
            "published snapshot for database \"main\" has no metadata root");
  // A StoreError turned into a SnapshotError keeps its own text, with no prefix added.
  EXPECT_EQ(SnapshotError(StoreError::MissingKeyEpoch{3}).display(),
            "encrypted blob requires unavailable storage-key epoch 3");
  EXPECT_EQ(PeerError::snapshot(SnapshotError::FormatTooNew{5, 4}).kind(), PeerError::Kind::Snapshot);
}

}  // namespace
}  // namespace tolvek_peer
