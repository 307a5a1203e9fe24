// Loading snapshots the toy transactor published into the real PostgreSQL
// server the test script starts, through the discovered and the cached
// adapters; blobs missing, tampered with and unreadable in the database.
// Each test publishes into a schema of its own, so no test sees another's
// rows.
#include <gtest/gtest.h>

#include "common/run_to_end.h"
#include "peer/connect_config.h"
#include "peer/peer_error.h"
#include "peer/segment_discovered.h"
#include "peer/snapshot_load.h"
#include "store/db_root.h"
#include "store/discovered_store.h"
#include "store/snapshot.h"
#include "test_server.h"
#include "tests/peer/snapshot_fixture.h"

namespace tolvek_peer {
namespace {

using tolvek_store::BlobId;

// Gives each test one published database: SetUp puts its tables in schema_, keeps a connection
// string for them in conninfo_ and the transactor's own value in published_, against which loads
// are compared. Tests change rows with plain SQL and then read the result through storage() and
// load().
class PeerPostgresTest : public tolvek_store::testing::PostgresTest {
 protected:
  // Publishes the fixture's two transactions as database `main` into the
  // schema named for the running test.
  void SetUp() override {
    PostgresTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
    // here before the server is used.
    if (IsSkipped() || HasFatalFailure()) return;
    schema_ = std::string("peer_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // PostgreSQL folds unquoted names to lower case, so this keeps schema_ equal to the stored
    // name. The unsigned char cast matters because tolower is undefined for negative values other
    // than EOF.
    for (auto& c : schema_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    server().exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_);
    // Connections made with this string resolve unqualified table names in the test's own schema.
    conninfo_ = server().conninfo() + " options='-csearch_path=" + schema_ + "'";
    tolvek_test::ToyConfig config;
    config.database = "main";
    config.postgres = conninfo_;
    // Small segments split the few datoms over several blobs; MissingAndTamperedBlobs needs at
    // least three eavt children.
    config.layout.keys_per_segment = 4;
    tolvek_test::ToyTransactor toy(config);
    ASSERT_TRUE(toy.transact(testing::schema_forms()).ok());
    ASSERT_TRUE(toy.transact(testing::people_forms(schema_)).ok());
    published_ = toy.db();
  }

  SharedPeerStorage storage() const {
    using tolvek_store::discovery::DiscoveredStoreSpec;
    auto store = tolvek_test::run_to_end(
        DiscoveredStoreSpec(DiscoveredStoreSpec::Postgres{conninfo_}).async_open_existing());
    EXPECT_TRUE(store.ok()) << store.error();
    return std::make_shared<DiscoveredPeerStorage>(std::move(store).value());
  }

  // The whole load as connect runs it; the value or the text connect shows.
  tolvek_core::Result<std::optional<tolvek_db::Db>, std::string> load(SharedPeerStorage storage) const {
    auto opened =
        tolvek_test::run_to_end(segment::async_open_encrypted_storage(std::move(storage), "main", nullptr));
    if (!opened.ok()) return tolvek_core::Err{opened.error().display()};
    auto loaded = tolvek_test::run_to_end(segment::async_load_current_snapshot(*opened, "main"));
    if (!loaded.ok()) return tolvek_core::Err{PeerError::snapshot(loaded.error()).display()};
    // An empty optional is a success, not an error: it is what the load gives once the root row is
    // gone.
    return *loaded;
  }

  // Follows the root record to its first index root and decodes the child ids from that manifest.
  // The rows are read by plain SQL, without the peer's storage; convert_from requires both values
  // to be valid UTF-8.
  std::vector<BlobId> eavt_children() const {
    const std::string root = server().query_value("SELECT convert_from(data, 'UTF8') FROM " + schema_ +
                                                  ".tolvek_roots WHERE name = 'db:main'");
    auto record = tolvek_store::DbRoot::decode(tolvek_store::as_bytes(root));
    EXPECT_TRUE(record && record->index_roots);
    const std::string manifest = server().query_value(
        "SELECT convert_from(data, 'UTF8') FROM " + schema_ + ".tolvek_blobs WHERE id = $1",
        record->index_roots->at(0).hex());
    return tolvek_store::snapshot::decode_index_manifest(tolvek_store::as_bytes(manifest)).value();
  }

  std::string schema_;
  std::string conninfo_;
  tolvek_db::Db published_;
};

TEST_F(PeerPostgresTest, LoadsThePublishedSnapshot) {
  auto loaded = load(storage());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->basis_t(), 2u);
  EXPECT_EQ(testing::eavt(**loaded), testing::eavt(published_));
}

TEST_F(PeerPostgresTest, CachedChainServesBlobsTheDatabaseNoLongerHas) {
  testing::TempDir dir;
  auto config = ConnectConfig::make("unix:/nowhere", "main")
                    .with_storage_cache(storage(), {dir.path() / "cache", 1 << 22, 1 << 20});
  ASSERT_TRUE(config.ok()) << config.error().message();
  auto first = load(config->storage);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->has_value());
  // Every blob is cached now; roots are still read from the database.
  server().exec("DELETE FROM " + schema_ + ".tolvek_blobs");
  auto second = load(config->storage);
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(testing::eavt(**second), testing::eavt(published_));
  // With the root row gone the load succeeds but finds no database, although the blobs are still
  // cached: the root did not come from the cache.
  server().exec("DELETE FROM " + schema_ + ".tolvek_roots WHERE name = 'db:main'");
  auto third = load(config->storage);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_FALSE(third->has_value());
}

TEST_F(PeerPostgresTest, MissingAndTamperedBlobs) {
  const auto children = eavt_children();
  ASSERT_GT(children.size(), 2u);
  server().exec("DELETE FROM " + schema_ + ".tolvek_blobs WHERE id = '" + children[2].hex() + "'");
  auto loaded = load(storage());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "reachable blob is missing: " + children[2].hex());

  server().exec("UPDATE " + schema_ + ".tolvek_blobs SET data = 'tampered'::bytea WHERE id = '" +
                children[1].hex() + "'");
  // children[2] is still missing, so the text expected below also shows that the earlier child's
  // failure is the one reported. storage() opens a new store, so this load does not go through the
  // one used above.
  loaded = load(storage());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "blob content did not match digest " + children[1].hex());
}

TEST_F(PeerPostgresTest, UnreadableBlobTableFailsTheLoad) {
  // Opened while the table still exists, so that the failure comes from the load and not from
  // opening. The local variable hides the member function, hence this->.
  auto storage = this->storage();
  server().exec("DROP TABLE " + schema_ + ".tolvek_blobs");
  auto loaded = load(storage);
  ASSERT_FALSE(loaded.ok());
  // rfind limited to position 0 is a prefix test; the text after the prefix is left unchecked.
  EXPECT_EQ(loaded.error().rfind("PostgreSQL store failed: ", 0), 0u) << loaded.error();
}

}  // namespace
}  // namespace tolvek_peer
