// The toy transactor through a real client and the system's own readers:
// transactions applied, reports streamed as the subscription expects, and
// the published snapshot loaded through the store's decoders.
#include "tests/support/toy_transactor.h"
#include "db/indexes.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "protocol/codec.h"
#include "protocol/tolvek.grpc.pb.h"
#include "runtime/async_runtime.h"
#include "store/db_root.h"
#include "store/discovered_store.h"
#include "store/key_manifest.h"
#include "store/snapshot.h"
#include "tests/support/scripted_server.h"

namespace tolvek_test {
namespace {

using namespace std::chrono_literals;

// An awaitable store operation run to its end from the test's thread.
template <class T>
T run_awaited(asio::awaitable<T> op) {
  // value() unwraps the join alone; an error of the store remains in the returned result for the
  // caller to check.
  return tolvek_runtime::AsyncRuntime::global().spawn(std::move(op)).join().value();
}
using tolvek_core::Datom;
using tolvek_core::EntityId;
using tolvek_core::Keyword;
using tolvek_core::Value;
using tolvek_edn::Edn;
using tolvek_protocol::payload_bytes;

Edn kw(std::string_view text) { return Edn::keyword(text); }

// The maps have no :db/id, so each defines a new entity, and their schema attributes place it in
// partition 0. On a fresh toy the three attributes get ids 1000, 1001 and 1002. This has to be
// transacted before any form that uses the person attributes.
const Edn kSchemaTx = Edn::Vector({
    Edn::Map({{kw("db/ident"), kw("person/name")},
              {kw("db/valueType"), kw("db.type/string")},
              {kw("db/cardinality"), kw("db.cardinality/one")},
              {kw("db/unique"), kw("db.unique/identity")}}),
    Edn::Map({{kw("db/ident"), kw("person/likes")},
              {kw("db/valueType"), kw("db.type/keyword")},
              {kw("db/cardinality"), kw("db.cardinality/many")}}),
    Edn::Map({{kw("db/ident"), kw("person/friend")},
              {kw("db/valueType"), kw("db.type/ref")},
              {kw("db/cardinality"), kw("db.cardinality/one")}}),
});

// The friend value names "bob" before the form that introduces him, which works because ids are
// allocated after all forms are read. The result is six datoms: the instant, Ann's name, her two
// likes and her friend, and Bob's name.
Edn people_tx() {
  return Edn::Vector({
      Edn::Map({{kw("db/id"), Edn::Str("ann")},
                {kw("person/name"), Edn::Str("Ann")},
                {kw("person/likes"), Edn::Vector({kw("color/red"), kw("color/blue")})},
                {kw("person/friend"), Edn::Str("bob")}}),
      Edn::Vector({kw("db/add"), Edn::Str("bob"), kw("person/name"), Edn::Str("Bob")}),
  });
}

// The process id and a counter keep directories apart between test processes running at once and
// between instances in one process. The directory itself is not created here; leftovers under the
// same name are removed so that a test starts without an old store.
struct TempDir {
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("tolvek-toy-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
  static inline int counter = 0;
};

// Loads the published snapshot the way a local peer does, with the store's
// and the codec's own readers.
std::optional<tolvek_db::Db> load_snapshot(const std::filesystem::path& data_dir,
                                           const std::string& database) {
  // The snapshot is under the store subdirectory, while the catalog answers with the data
  // directory above it, so the suffix is added here.
  auto opening = tolvek_store::discovery::DiscoveredStoreSpec(
                     tolvek_store::discovery::DiscoveredStoreSpec::Filesystem{data_dir / "store"})
                     .async_open_existing();
  auto store = run_awaited(std::move(opening));
  EXPECT_TRUE(store.ok());
  if (!store.ok()) return std::nullopt;
  auto keys = run_awaited(store->async_get_root(tolvek_store::keys_root_name(database)));
  EXPECT_TRUE(keys.ok() && keys->has_value());
  auto manifest = tolvek_store::KeyManifest::decode((*keys)->span());
  EXPECT_TRUE(manifest.ok());
  // The snapshot is expected to have a key manifest root even though it lists no storage keys.
  EXPECT_TRUE(manifest->storage_keys.empty());

  auto root_bytes = run_awaited(store->async_get_root("db:" + database));
  EXPECT_TRUE(root_bytes.ok() && root_bytes->has_value());
  auto root = tolvek_store::DbRoot::decode((*root_bytes)->span());
  EXPECT_TRUE(root.has_value());
  // Returning nothing lets the caller's ASSERT stop the test, which the EXPECT checks in this
  // helper cannot do.
  if (!root || !root->index_roots) return std::nullopt;
  EXPECT_EQ(root->format, 4u);
  auto meta_bytes = run_awaited(store->async_get_root("meta:" + database));
  EXPECT_TRUE(meta_bytes.ok() && meta_bytes->has_value());
  auto meta = tolvek_protocol::decode_metadata((*meta_bytes)->span());
  EXPECT_TRUE(meta.ok());

  std::vector<Datom> datoms;
  auto eavt = run_awaited(store->async_get((*root->index_roots)[0]));
  EXPECT_TRUE(eavt.ok() && eavt->has_value());
  std::vector<tolvek_core::SharedBytes> segments;
  // The root object is either a manifest that lists segments or the single segment itself,
  // depending on the layout. Both cases end in the same list, so the decoding below does not need
  // to know which it was.
  if (tolvek_store::snapshot::is_index_manifest((*eavt)->span())) {
    auto children = tolvek_store::snapshot::decode_index_manifest((*eavt)->span());
    EXPECT_TRUE(children.ok());
    for (const auto& id : *children) {
      auto child = run_awaited(store->async_get(id));
      EXPECT_TRUE(child.ok() && child->has_value());
      segments.push_back(**child);
    }
  } else {
    segments.push_back(**eavt);
  }
  for (const auto& seg : segments) {
    auto keys_of = tolvek_store::snapshot::decode_segment_keys(seg.span());
    EXPECT_TRUE(keys_of.ok());
    // An EAVT key holds a whole datom, so the keys of this one index are enough to rebuild the
    // current state.
    for (const auto& key : *keys_of) {
      auto d = Datom::from_key(tolvek_core::Index::Eavt, key);
      EXPECT_TRUE(d.ok());
      datoms.push_back(*d);
    }
  }
  // Keyword values inside the datoms are ids, so the interner from the metadata has to come along
  // to give them their names again.
  return tolvek_db::Db::from_current_snapshot(root->basis_t, std::move(meta->schema), std::move(meta->idents),
                                              std::move(meta->interner), std::move(datoms));
}

// The current datoms of a value, with keywords spelled out, in EAVT order.
std::vector<std::string> current_datoms(const tolvek_db::Db& db) {
  std::vector<std::string> out;
  for (const auto& entry : db.datoms_prefix(tolvek_core::Index::Eavt, "")) {
    const Datom& d = *entry.value;
    // Keyword ids depend on the interner that gave them out, and the two databases compared have
    // different ones. The spelled-out form makes the lines comparable.
    std::string v =
        d.v.kind() == Value::Kind::Keyword ? db.interner().resolve(d.v.as_keyword())->display() : d.v.debug();
    out.push_back(d.e.display() + " " + d.a.display() + " " + v + " " + d.tx.display());
  }
  return out;
}

// Runs a toy behind a real gRPC server, with a clock the test moves by hand. A test picks its
// configuration and calls start before it uses the toy, the server or the stubs.
class ToyTransactorTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Read on the server's threads: atomic, as the test moves it between calls.
  std::atomic<int64_t> now{1'700'000'000'000};
  std::unique_ptr<ToyTransactor> toy;
  std::unique_ptr<ScriptedServer> server;
  std::unique_ptr<tolvek::v1::Transactor::Stub> transactor;
  std::unique_ptr<tolvek::v1::Catalog::Stub> catalog;

  // Replaces any clock in the given configuration with the fixture's own. A second start in one
  // test needs a TearDown before it, since assigning the new toy would otherwise destroy the old
  // one while its server still runs.
  void start(ToyConfig config) {
    config.clock = [this] { return now.load(); };
    toy = std::make_unique<ToyTransactor>(std::move(config));
    server = std::make_unique<ScriptedServer>(ListenOn{}, toy->handlers());
    auto channel = grpc::CreateChannel(server->endpoint(), grpc::InsecureChannelCredentials());
    transactor = tolvek::v1::Transactor::NewStub(channel);
    catalog = tolvek::v1::Catalog::NewStub(channel);
  }
  // Calling this twice is harmless because resetting an empty pointer does nothing. One test calls
  // it in a loop, and the framework calls it again at the end.
  void TearDown() override {
    server.reset();  // before the toy its handlers belong to
    toy.reset();
  }

  // The caller gets the bare status, so the same helper serves accepted and refused forms. The
  // toy's handler reads only the transaction data from the request, not the database name or the
  // wire version.
  grpc::Status transact(const Edn& forms, tolvek::v1::TransactResponse* resp) {
    grpc::ClientContext ctx;
    tolvek::v1::TransactRequest req;
    req.set_database("db");
    req.set_wire_version(3);
    const auto bytes = tolvek_protocol::encode_edn(forms);
    req.set_tx_data(std::string(bytes.begin(), bytes.end()));
    return transactor->Transact(&ctx, req, resp);
  }
};

// Follows three transactions, from basis 0 to 3: the schema, two people, and then a change
// addressed through a lookup ref and a plain entity id.
TEST_F(ToyTransactorTest, TransactAppliesFormsAndAnswersTempids) {
  start(ToyConfig{});
  tolvek::v1::TransactResponse resp;
  ASSERT_TRUE(transact(kSchemaTx, &resp).ok());
  EXPECT_EQ(resp.basis_before(), 0u);
  EXPECT_EQ(resp.basis_t(), 1u);
  EXPECT_EQ(resp.tx_instant(), now.load());

  // Moving the clock gives the second transaction a later instant than the first.
  now += 5;
  ASSERT_TRUE(transact(people_tx(), &resp).ok());
  EXPECT_EQ(resp.basis_t(), 2u);
  auto tempids = tolvek_protocol::decode_edn(payload_bytes(resp.tempids()));
  ASSERT_TRUE(tempids.ok());
  const Edn* ann = tempids->get(Edn::Str("ann"));
  const Edn* bob = tempids->get(Edn::Str("bob"));
  ASSERT_TRUE(ann && bob);
  // Ann has no datom of a schema attribute, so she belongs to partition 2, unlike the attribute
  // entities checked below.
  EXPECT_EQ(EntityId(static_cast<uint64_t>(ann->long_value())).partition(), 2u);

  const tolvek_db::Db db = toy->db();
  const auto name = *db.idents().entid(Keyword(std::string("person"), "name"));
  const auto friend_ = *db.idents().entid(Keyword(std::string("person"), "friend"));
  EXPECT_EQ(name.partition(), 0u);  // schema entities live in partition 0
  EXPECT_EQ(db.lookup(name, Value::Str("Ann")), EntityId(static_cast<uint64_t>(ann->long_value())));
  // The friend was given as the string "bob", so a ref to Bob's id shows that the tempid was
  // resolved in value position too.
  EXPECT_EQ(db.values(EntityId(static_cast<uint64_t>(ann->long_value())), friend_),
            std::vector<Value>{Value::Ref(EntityId(static_cast<uint64_t>(bob->long_value())))});

  // The answer's datoms are those of the report; a lookup ref, a
  // cardinality-one replacement and a retraction.
  ASSERT_TRUE(
      transact(Edn::Vector({Edn::Vector({kw("db/add"), Edn::Vector({kw("person/name"), Edn::Str("Ann")}),
                                         kw("person/name"), Edn::Str("Anna")}),
                            Edn::Vector({kw("db/retract"), *ann, kw("person/likes"), kw("color/red")})}),
               &resp)
          .ok());
  // A fresh interner stands for a client that knows none of the toy's keyword ids, so keywords are
  // compared by name after decoding.
  tolvek_core::KeywordInterner reader;
  auto datoms = tolvek_protocol::decode_datoms(payload_bytes(resp.tx_data()), reader);
  ASSERT_TRUE(datoms.ok());
  // The two forms give four datoms: the instant, the retraction of "Ann", the addition of "Anna"
  // and the retraction of :color/red. The replaced name is retracted although no form asks for it.
  ASSERT_EQ(datoms->size(), 4u);
  EXPECT_EQ((*datoms)[0].a, EntityId(50));  // :db/txInstant of the transaction entity
  EXPECT_EQ((*datoms)[0].e, EntityId::tx_entity(3));
  EXPECT_EQ((*datoms)[1].v, Value::Str("Ann"));
  EXPECT_FALSE((*datoms)[1].added);
  EXPECT_EQ((*datoms)[2].v, Value::Str("Anna"));
  EXPECT_EQ(reader.resolve((*datoms)[3].v.as_keyword()), Keyword(std::string("color"), "red"));
  EXPECT_FALSE((*datoms)[3].added);
  // The answer and the report carry the same encoded bytes, so a client can treat its own
  // transaction and a streamed one alike.
  EXPECT_EQ(toy->reports().back().datoms, resp.tx_data());
}

// The schema comes first so that :person/name is known and each case fails for its own reason.
// Most cases are refused while the forms are read; the bad value is refused later, after its
// tempid has been given an id.
TEST_F(ToyTransactorTest, RefusedFormsAnswerInvalidArgument) {
  start(ToyConfig{});
  tolvek::v1::TransactResponse resp;
  ASSERT_TRUE(transact(kSchemaTx, &resp).ok());
  struct Case {
    Edn forms;
    const char* message;
  };
  const Case cases[] = {
      {Edn::Map({}), "tx-data must be a vector"},
      {Edn::Vector({Edn::Vector({kw("db/add"), Edn::Str("x"), kw("no/such"), Edn::Long(1)})}),
       "unknown attribute :no/such"},
      {Edn::Vector({Edn::Vector({kw("db/add"), Edn::Str("x"), kw("person/name"), Edn::Long(1)})}),
       "bad value 1 for :person/name"},
      {Edn::Vector({Edn::Vector({kw("db/frob"), Edn::Str("x"), kw("person/name"), Edn::Str("a")})}),
       "unknown operation :db/frob"},
      {Edn::Vector({Edn::Vector({kw("db/add"), kw("no/ident"), kw("person/name"), Edn::Str("a")})}),
       "unknown ident :no/ident"},
  };
  for (const auto& c : cases) {
    const auto status = transact(c.forms, &resp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.message;
    // The reason travels unchanged from the planner to the client's status message, so these texts
    // are part of what the tests rely on.
    EXPECT_EQ(status.error_message(), c.message);
  }
  EXPECT_EQ(toy->basis(), 1u);  // nothing refused was applied
}

// Needs a data directory, since index-basis items come only from publications. Both transactions
// are published before the subscription starts, so the handshake already has index basis 2.
TEST_F(ToyTransactorTest, SubscribeSendsHandshakeBackfillLiveReportsAndIndexBasis) {
  ToyConfig config;
  config.data_dir = dir.path;
  config.heartbeat_interval_ms = 200;
  start(config);
  ASSERT_TRUE(toy->transact(kSchemaTx).ok());
  ASSERT_TRUE(toy->transact(people_tx()).ok());

  grpc::ClientContext ctx;
  tolvek::v1::SubscribeRequest req;
  req.set_database("db");
  req.set_wire_version(3);
  // Basis 1 means that the client already has the schema transaction, so the back-fill is to start
  // at report 2.
  req.set_basis_t(1);
  auto reader = transactor->Subscribe(&ctx, req);
  tolvek::v1::SubscribeItem item;
  ASSERT_TRUE(reader->Read(&item));
  ASSERT_TRUE(item.has_handshake());
  EXPECT_EQ(item.handshake().basis_t(), 2u);
  EXPECT_EQ(item.handshake().index_basis_t(), 2u);
  EXPECT_EQ(item.handshake().heartbeat_interval_ms(), 200u);
  auto schema = tolvek_protocol::decode_schema(payload_bytes(item.handshake().schema()));
  ASSERT_TRUE(schema.ok()) << schema.error().display();
  const auto name = schema->idents.entid(Keyword(std::string("person"), "name"));
  ASSERT_TRUE(name.has_value());
  // The handshake's schema is decoded without the report that defined it, so a subscriber can read
  // later reports without having seen transaction 1.
  EXPECT_EQ(schema->schema.get(*name)->unique, tolvek_core::Unique::Identity);

  // Back-fill: only the report after the requested basis.
  ASSERT_TRUE(reader->Read(&item));
  ASSERT_TRUE(item.has_tx_report());
  EXPECT_EQ(item.tx_report().t(), 2u);
  // The clock was not moved in this test, so both transactions share one instant.
  EXPECT_EQ(item.tx_report().tx_instant(), now.load());
  tolvek_core::KeywordInterner interner;
  EXPECT_TRUE(tolvek_protocol::decode_datoms(payload_bytes(item.tx_report().datoms()), interner).ok());

  // Live: a report, then the index basis of its publication (heartbeats
  // may come between them on a slow machine).
  auto next_item = [&] {
    // The loop returns false when the stream ends, so a broken stream fails the ASSERT instead of
    // looping for ever.
    do {
      if (!reader->Read(&item)) return false;
    } while (item.has_heartbeat());
    return true;
  };
  // This call returns after its publication. The order of the two items is still fixed: the
  // transaction is recorded before it is published, and a batch holding both puts the report
  // first.
  ASSERT_TRUE(toy->transact(Edn::Vector({Edn::Map({{kw("person/name"), Edn::Str("Cy")}})})).ok());
  ASSERT_TRUE(next_item());
  EXPECT_EQ(item.tx_report().t(), 3u);
  ASSERT_TRUE(next_item());
  EXPECT_EQ(item.index_basis().index_basis_t(), 3u);
  // Silence: heartbeats.
  ASSERT_TRUE(reader->Read(&item));
  // After the index basis nothing is left to send, so the next item comes when the 200ms interval
  // runs out, and it carries the current basis.
  EXPECT_EQ(item.heartbeat().basis_t(), 3u);
  // Cancelling ends the server's subscription loop. The reader is then drained until Read returns
  // false, because Finish is to be called once no messages are left.
  ctx.TryCancel();
  while (reader->Read(&item)) {
  }
  reader->Finish();

  // A cancelled context cannot serve another call, so Sync gets its own. It also shows that the
  // server still answers after the cancelled subscription.
  grpc::ClientContext sync_ctx;
  tolvek::v1::SyncResponse sync;
  ASSERT_TRUE(transactor->Sync(&sync_ctx, {}, &sync).ok());
  EXPECT_EQ(sync.basis_t(), 3u);
}

// Publishes the same two transactions in both layouts, so that both branches of load_snapshot are
// run.
TEST_F(ToyTransactorTest, PublishedSnapshotLoadsThroughTheStoreReaders) {
  for (bool single : {false, true}) {
    // Each pass has a new directory, so the second cannot succeed by loading the snapshot of the
    // first.
    TempDir d;
    ToyConfig config;
    config.data_dir = d.path;
    // The transactions add 11 and 6 datoms, so with three keys per segment the first pass has
    // several segments to put together.
    config.layout.keys_per_segment = 3;
    config.layout.single_segment = single;
    start(config);
    ASSERT_TRUE(toy->transact(kSchemaTx).ok());
    ASSERT_TRUE(toy->transact(people_tx()).ok());

    grpc::ClientContext ctx;
    tolvek::v1::GetStorageInfoRequest req;
    req.set_database("db");
    tolvek::v1::GetStorageInfoResponse info;
    ASSERT_TRUE(catalog->GetStorageInfo(&ctx, req, &info).ok());
    ASSERT_EQ(info.storage().filesystem().data_dir(), d.path.string());

    auto loaded = load_snapshot(d.path, "db");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->basis_t(), 2u);
    // Comparing the listed datoms checks entity, attribute, value and transaction of each one,
    // including the ids given to new entities.
    EXPECT_EQ(current_datoms(*loaded), current_datoms(toy->db()));
    const auto name = loaded->idents().entid(Keyword(std::string("person"), "name"));
    ASSERT_TRUE(name.has_value());
    // The lookup by name works only if the uniqueness of :person/name also survived in the
    // published metadata.
    EXPECT_TRUE(loaded->lookup(*name, Value::Str("Bob")).has_value());
    // Stops the server and the toy before the directory is removed at the end of the pass, and
    // leaves the fixture empty for the next start.
    TearDown();
  }
}

// With neither a data directory nor PostgreSQL the toy has no sink. The catalog call still
// succeeds and just leaves the storage field unset, while publish() gives its reason.
TEST_F(ToyTransactorTest, CatalogWithoutStorageAnswersNoStorage) {
  start(ToyConfig{});
  grpc::ClientContext ctx;
  tolvek::v1::GetStorageInfoResponse info;
  ASSERT_TRUE(catalog->GetStorageInfo(&ctx, {}, &info).ok());
  EXPECT_FALSE(info.has_storage());
  EXPECT_EQ(toy->publish(), "no storage configured");
}

// The scripted answer is used up by the first call, so the second, identical one reaches the toy.
// Basis 0 in between shows that the failed call never got to the toy's handler.
TEST_F(ToyTransactorTest, ScriptedFaultsComeBeforeTheToy) {
  start(ToyConfig{});
  server->enqueue(paths::kTransact, Script().finish(grpc::StatusCode::UNAVAILABLE, "connect failed"));
  tolvek::v1::TransactResponse resp;
  EXPECT_EQ(transact(kSchemaTx, &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(toy->basis(), 0u);
  EXPECT_TRUE(transact(kSchemaTx, &resp).ok());
  EXPECT_EQ(toy->basis(), 1u);
}

}  // namespace
}  // namespace tolvek_test
