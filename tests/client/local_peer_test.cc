// The local peer against the toy transactor: snapshots per call, reports
// whose database already holds the transaction, and held views that keep
// their snapshot.
#include "client/local/local_peer.h"
#include "db/indexes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/local/local_backend.h"
#include "common/run_to_end.h"
#include "tests/support/scripted_server.h"
#include "tests/support/toy_transactor.h"

namespace tolvek_client_test {
namespace {

using tolvek_client::ClientError;
using tolvek_client::LocalDbBackend;
using tolvek_client::LocalPeer;
using tolvek_edn::Edn;
using tolvek_test::run_to_end;

// Connects a local peer to a toy transactor behind a scripted server, sends it schema and person
// transactions, and checks the databases that come back. snapshot_of() and eavt() reach through a
// client Db to the raw datoms, while names() asks the same question through a query. Where the toy
// itself handles the transactions, name_schema() goes in before any person(), because the latter
// uses the attribute that the former defines.
Edn kw(const char* text) { return Edn::keyword(text); }

std::vector<Edn> name_schema() {
  return {Edn::Map({{kw("db/ident"), kw("person/name")},
                    {kw("db/valueType"), kw("db.type/string")},
                    {kw("db/cardinality"), kw("db.cardinality/one")}})};
}

// The name serves twice: as the string in the entity position, which is a tempid, and as the
// value. That is why the report for "ann" has a tempid called "ann".
std::vector<Edn> person(const std::string& name) {
  return {Edn::Vector({kw("db/add"), Edn::Str(name), kw("person/name"), Edn::Str(name)})};
}

// The cast to a reference throws std::bad_cast if the Db has some other backend, which fails the
// test instead of reading a wrong type. Keep the Db alive while the returned reference is in use.
const tolvek_db::Db& snapshot_of(const tolvek_client::Db& db) {
  return dynamic_cast<const LocalDbBackend&>(*db.backend()).snapshot();
}

std::vector<tolvek_core::Datom> eavt(const tolvek_db::Db& db) {
  std::vector<tolvek_core::Datom> out;
  // The empty prefix matches every key, so this walks the whole index. Datoms are copied out,
  // which lets two databases be compared by value.
  for (const auto& entry : db.datoms_prefix(tolvek_core::Index::Eavt, "")) out.push_back(*entry.value);
  return out;
}

// [:find ?n :where [?e :person/name ?n]]
std::string names(const tolvek_client::Db& db) {
  Edn query = Edn::Vector({kw("find"), Edn::Symbol("?n"), kw("where"),
                           Edn::Vector({Edn::Symbol("?e"), kw("person/name"), Edn::Symbol("?n")})});
  auto result = run_to_end(db.async_query_edn_with_fuel(query, {}, std::nullopt));
  // An error becomes text, so a failed query shows its message in the comparison instead of
  // reading a missing result.
  if (!result.ok()) return "error: " + result.error().display();
  return result->edn.display();
}

// Toy and server are new for each test, so every test starts without the :person/name schema.
class LocalPeerTest : public ::testing::Test {
 protected:
  LocalPeerTest() : toy_(tolvek_test::ToyConfig{}), server_({}, toy_.handlers()) {}

  LocalPeer connect() {
    auto config = tolvek_peer::ConnectConfig::make("http://" + server_.endpoint(), "db");
    auto peer = run_to_end(LocalPeer::async_connect(config, tolvek_runtime::Env()));
    // ASSERT_ macros return without a value and can't be used in a function that returns a peer,
    // hence EXPECT_ here.
    EXPECT_TRUE(peer.ok()) << peer.error();
    return std::move(peer).value();
  }

  // Must stay declared before server_, which is built from its handlers and destroyed before it.
  tolvek_test::ToyTransactor toy_;
  tolvek_test::ScriptedServer server_;
};

TEST_F(LocalPeerTest, EachDbCallIsAnEqualSnapshotOverItsOwnBackend) {
  LocalPeer peer = connect();
  EXPECT_EQ(peer.db_name(), "db");
  ASSERT_TRUE(run_to_end(peer.async_transact(name_schema())).ok());
  ASSERT_TRUE(run_to_end(peer.async_transact(person("ann"))).ok());

  auto a = run_to_end(peer.async_db());
  auto b = run_to_end(peer.async_db());
  ASSERT_TRUE(a.ok() && b.ok());
  // Separate backends with equal contents: each call wraps its own snapshot.
  EXPECT_NE(a->backend(), b->backend());
  EXPECT_EQ(a->view(), tolvek_client::ClientView::current());
  EXPECT_EQ(snapshot_of(*a).basis_t(), snapshot_of(*b).basis_t());
  EXPECT_EQ(eavt(snapshot_of(*a)), eavt(snapshot_of(*b)));
  // Compares with the transactor's own database, so the peer has to hold exactly its datoms, not
  // just agree with itself.
  EXPECT_EQ(eavt(snapshot_of(*a)), eavt(toy_.db()));
  EXPECT_EQ(a->backend()->db_name(), "db");
}

TEST_F(LocalPeerTest, TransactAnswersAReportWhoseDbHoldsTheTransaction) {
  LocalPeer peer = connect();
  auto schema = run_to_end(peer.async_transact(name_schema()));
  ASSERT_TRUE(schema.ok()) << schema.error();
  auto ann = run_to_end(peer.async_transact(person("ann")));
  ASSERT_TRUE(ann.ok()) << ann.error();
  // No other transaction came in between, so this one starts where the schema transaction ended.
  EXPECT_EQ(ann->basis_before, schema->basis_t);
  EXPECT_GT(ann->basis_t, ann->basis_before);
  EXPECT_EQ(ann->tempids.size(), 1u);
  EXPECT_EQ(ann->tempids.count("ann"), 1u);
  // The database may already be past the reported transaction, but never behind it.
  EXPECT_GE(snapshot_of(ann->db_after).basis_t(), ann->basis_t);
  EXPECT_EQ(names(ann->db_after), "[[\"ann\"]]");

  auto synced = run_to_end(peer.async_sync());
  ASSERT_TRUE(synced.ok()) << synced.error();
  EXPECT_EQ(snapshot_of(*synced).basis_t(), toy_.basis());
}

TEST_F(LocalPeerTest, AHeldCurrentViewKeepsItsSnapshotAfterANewTransaction) {
  LocalPeer peer = connect();
  ASSERT_TRUE(run_to_end(peer.async_transact(name_schema())).ok());
  ASSERT_TRUE(run_to_end(peer.async_transact(person("ann"))).ok());
  auto held = run_to_end(peer.async_db());
  ASSERT_TRUE(held.ok());
  // Kept as a number before the next transaction, so the later check compares with the old basis.
  std::uint64_t held_basis = snapshot_of(*held).basis_t();

  auto bob = run_to_end(peer.async_transact(person("bob")));
  ASSERT_TRUE(bob.ok()) << bob.error();
  EXPECT_EQ(snapshot_of(*held).basis_t(), held_basis);
  EXPECT_EQ(names(*held), "[[\"ann\"]]");
  EXPECT_EQ(names(bob->db_after), "[[\"ann\"] [\"bob\"]]");
  EXPECT_EQ(names(*run_to_end(peer.async_db())), "[[\"ann\"] [\"bob\"]]");
}

TEST_F(LocalPeerTest, AFailedTransactionIsAPeerErrorAndThePeerStaysUsable) {
  LocalPeer peer = connect();
  // The queued script answers the next transact call in place of the toy; the one after it reaches
  // the toy again, which the last line relies on.
  server_.enqueue(tolvek_test::paths::kTransact,
                  tolvek_test::Script().finish(grpc::StatusCode::INVALID_ARGUMENT, "refused"));
  auto refused = run_to_end(peer.async_transact(person("ann")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::Peer);
  ASSERT_TRUE(run_to_end(peer.async_transact(name_schema())).ok());
}

// Needs no fixture, since the connection is meant to fail. It relies on nothing listening on the
// given port.
TEST(LocalPeerConnectTest, AConnectFailureIsAPeerError) {
  auto config = tolvek_peer::ConnectConfig::make("http://127.0.0.1:1", "db");
  auto peer = run_to_end(LocalPeer::async_connect(config, tolvek_runtime::Env()));
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error().kind(), ClientError::Kind::Peer);
}

}  // namespace
}  // namespace tolvek_client_test
